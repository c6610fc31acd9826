/*
 * Runs the pack and unpack commands, which turn one file into a bare packed stream and back. Both
 * share parseStreamArgs, which yields the two paths and the options of the one command. Each then
 * opens its input and prepares its output before the costly work, so a refused path shows up
 * early. Packing goes through a single PackJob whose result waits in a scratch file; unpacking
 * holds the packed input and the decoded bytes in memory. Output is written once the result is
 * complete, and commit comes last.
 */
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <new>

#include "cli.h"
#include "commands.h"
#include "files.h"
#include "packing.h"
#include "unpack.h"

namespace {

const char* const kPackHelp =
    "Usage: mkpatch pack IN OUT [--level fast|best] [--threads N] [--progress | --quiet]\n"
    "\n"
    "Packs the file IN into one packed stream, written to OUT. The stream has no header:\n"
    "keep IN's length to unpack it exactly (mkpatch unpack --size). OUT is replaced only\n"
    "when complete (a symbolic link is followed); a character device or FIFO is written\n"
    "straight through; a folder, or the same file as IN, is refused. The stream waits in a\n"
    "temporary file in $TMPDIR (else /tmp; on Windows the user's temporary folder).\n"
    "\n"
    MKPATCH_PACK_OPTIONS_HELP
    "  -h, --help             show this help\n";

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
const uint64_t kMaxInput = 0xFFFFFFFFu;

// The pack command fills `pack`, and unpack fills `size` together with `hasSize`; what the other
// command does not use stays at its default.
struct StreamArgs {
    std::string in;
    std::string out;
    PackSettings pack;
    uint64_t size = 0;
    bool hasSize = false;
};

// IN and OUT, plus --level for pack or --size for unpack.
bool parseStreamArgs(const std::string& command, const char* help, const Arguments& args,
                     size_t first, StreamArgs* out, int* exitCode)
{
    *exitCode = ExitUsage;
    // The ExitUsage set above stands for the false returns below except the one for help, which
    // changes it to ExitOk. The callers return it as it is.
    const bool pack = command == "pack";
    ArgumentReader reader(args, first);
    std::string arg, value, error;
    bool isOption;
    std::vector<std::string> files;
    while (reader.next(&arg, &isOption)) {
        if (!isOption) {
            files.push_back(arg);
        } else if (arg == "-h" || arg == "--help") {
            fputs(help, stdout);
            *exitCode = ExitOk;
            return false;
        } else if (pack) {
            // Two answers come back: false means a pack option was given wrongly, with the reason
            // in error, while true with handled still false means the option is not one of the
            // shared pack options.
            bool handled = false;
            if (!readPackOption(&reader, arg, &out->pack, &handled, &error)) {
                usageError(command, error);
                return false;
            }
            if (!handled) {
                usageError(command, "unknown option '" + arg + "'");
                return false;
            }
        } else if (arg == "--size") {
            if (!reader.value(arg, &value, &error)) {
                usageError(command, error);
                return false;
            }
            // Zero is refused, so hasSize goes with a size from 1 to 4294967295, and runUnpack can
            // use it directly as its buffer size.
            if (!parseSize(value, 0xFFFFFFFFu, &out->size) || out->size == 0) {
                usageError(command, "--size must be a number of bytes from 1 to 4294967295");
                return false;
            }
            out->hasSize = true;
        } else {
            usageError(command, "unknown option '" + arg + "'");
            return false;
        }
    }
    // Counted after the loop, so options may stand before, between or after the two paths.
    if (files.size() != 2) {
        usageError(command, "expected IN and OUT");
        return false;
    }
    out->in = files[0];
    out->out = files[1];
    return true;
}

}  // namespace

int runPack(const Arguments& args, size_t first)
{
    StreamArgs a;
    int exitCode;
    if (!parseStreamArgs("pack", kPackHelp, args, first, &a, &exitCode)) return exitCode;
    std::string error;
    InputFile input;
    if (!input.open(a.in, kMaxInput, &error)) return fail(error);
    OutputFile output;
    // The input is passed along so that an OUT naming the same file can be refused, and this comes
    // before packJobs so that a refusal costs no packing.
    if (!output.prepare(a.out, {&input}, &error)) return fail(error);
    // The stream waits in a temporary file, not beside the input in memory.
    std::vector<PackJob> jobs(1);
    jobs[0].label = a.in;
    // The job holds a pointer, so input has to stay alive and open until packJobs returns.
    jobs[0].input = &input;
    jobs[0].toScratch = true;
    if (!packJobs(&jobs, a.pack, &error)) return fail(error);
    const bool written = jobs[0].scratch->eachPiece([&](const uint8_t* data, size_t size) {
        return output.write(data, size, &error);
    }, &error);
    if (!written || !output.commit(&error)) return fail(error);
    printf("%s: %s bytes packed to %s\n", a.out.c_str(), withSeparators(jobs[0].size).c_str(),
           withSeparators(jobs[0].packedSize).c_str());
    return ExitOk;
}

int runUnpack(const Arguments& args, size_t first)
{
    StreamArgs a;
    int exitCode;
    if (!parseStreamArgs("unpack", kUnpackHelp, args, first, &a, &exitCode)) return exitCode;
    std::string error;
    InputFile input;
    if (!input.open(a.in, kMaxInput, &error)) return fail(error);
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
    // Each round decodes from the start of the stream into a fresh buffer. Without --size, 100,000
    // packed bytes begin with 1,600,000 bytes of room and get 3,200,000 after an overflow; a
    // 10-byte stream begins at 1 MiB and reaches the limit after ten doublings.
    for (;;) {
        buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]);
        if (!buffer) return fail("cannot allocate " + std::to_string(capacity) + " bytes");
        r = unpackStream(packed.data(), packed.size(), buffer.get(), static_cast<size_t>(capacity));
        // With --size one round is enough, since overflowing the stated length is already an
        // error. A damaged stream also leaves here, as more room would not mend it.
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
    // Longer output was refused above as an overflow, so this catches the shorter: --size 1000
    // with 990 decoded bytes fails here.
    if (a.hasSize && r.count != a.size) {
        return fail(a.in + ": the stream decodes to " + std::to_string(r.count) + " bytes, not " +
                    std::to_string(a.size));
    }
    // Extra bytes are no error: an input of 500 bytes of which decoding consumed 496 gives a
    // warning about 4.
    if (r.consumed != packed.size()) {
        warn(a.in + ": " + std::to_string(packed.size() - r.consumed) +
             " bytes after the stream's end marker ignored");
    }
    // No byte goes to the output before the status and length tests have passed, which matters
    // most where OUT is a device or FIFO written straight through.
    if (!output.write(buffer.get(), r.count, &error) || !output.commit(&error)) {
        return fail(error);
    }
    printf("%s: %s bytes unpacked to %s\n", a.out.c_str(), withSeparators(packed.size()).c_str(),
           withSeparators(r.count).c_str());
    return ExitOk;
}
