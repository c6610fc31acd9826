#include <stdio.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "cli.h"
#include "commands/commands.h"
#include "commands/stream_args.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "unpack.h"

namespace {

const char* const kUnpackHelp =
    "Usage: mkpatch unpack IN OUT [--size N]\n"
    "\n"
    "Decodes the packed stream in IN and writes its bytes to OUT, which is treated as\n"
    "'pack' treats it.\n"
    "\n"
    "  --size N     the stream's unpacked length: decoding may write no more, and must\n"
    "               give exactly N bytes. Without it the output is limited to 1 GiB.\n"
    "  -h, --help   show this help\n";

// A stream says nothing of its length, and a few bytes of it can ask for gigabytes.
const uint64_t kUnpackLimit = uint64_t(1) << 30;

}  // namespace

int runUnpack(const Arguments& args, size_t first)
{
    StreamArgs a;
    int exitCode;
    if (!parseStreamArgs("unpack", kUnpackHelp, args, first, &a, &exitCode)) return exitCode;
    std::string error;
    InputFile input;
    if (!input.open(a.in, kPackLargestInput, &error)) return fail(error);
    OutputFile output;
    if (!output.prepare(a.out, {&input}, &error)) return fail(error);
    std::vector<uint8_t> packed;
    if (!input.readAll(&packed, &error)) return fail(error);
    // Without a size, decode into a growing buffer: a small output costs little, and a
    // stream that asks for more than the limit is refused rather than believed.
    uint64_t capacity = a.hasSize ? a.size : std::min<uint64_t>(kUnpackLimit, std::max<uint64_t>(
                                                                 uint64_t(1) << 20, 16 * packed.size()));
    std::unique_ptr<uint8_t[]> buffer;
    UnpackResult r;
    for (;;) {
        buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]);
        if (!buffer) return fail("cannot allocate " + std::to_string(capacity) + " bytes");
        r = unpackStream(packed.data(), packed.size(), buffer.get(), static_cast<size_t>(capacity));
        if (r.status != UnpackOutputOverflow || a.hasSize || capacity >= kUnpackLimit) break;
        capacity = std::min(kUnpackLimit, capacity * 2);
    }
    if (r.status == UnpackOutputOverflow) {
        if (a.hasSize) {
            return fail(a.in + ": the stream decodes to more than " + std::to_string(a.size) + " bytes");
        }
        return fail(a.in + ": the stream decodes to more than 1 GiB, the limit without --size; "
                         "pass --size N to unpack it");
    }
    if (r.status != UnpackOk) {
        return fail(a.in + ": damaged stream (" + unpackStatusText(r.status) + " at byte " +
                    std::to_string(r.consumed) + ")");
    }
    if (a.hasSize && r.count != a.size) {
        return fail(a.in + ": the stream decodes to " + std::to_string(r.count) + " bytes, not " +
                    std::to_string(a.size));
    }
    if (r.consumed != packed.size()) {
        warn(a.in + ": " + std::to_string(packed.size() - r.consumed) +
             " bytes after the stream's end marker ignored");
    }
    if (!output.write(buffer.get(), r.count, &error) || !output.commit(&error)) {
        return fail(error);
    }
    printf("%s: %s bytes unpacked to %s\n", a.out.c_str(), withSeparators(packed.size()).c_str(),
           withSeparators(r.count).c_str());
    return ExitOk;
}
