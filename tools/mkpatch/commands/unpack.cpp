#include <stdio.h>

#include <vector>

#include "cli.h"
#include "commands/commands.h"
#include "commands/stream_args.h"
#include "container/stream_decode.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "io/platform.h"
#include "member_rules.h"
#include "pack.h"
#include "unpack.h"

namespace {

const char* const kUnpackHelp =
    "Usage: mkpatch unpack IN OUT [--size N] [--sync] [--quiet | --verbose]\n"
    "\n"
    "Decodes the packed stream in IN and writes its bytes to OUT, which is treated as\n"
    "'pack' treats it; '-' as IN reads standard input, as OUT writes standard output. The\n"
    "stream is decoded through a buffer of a few MiB, whatever its size; what a match\n"
    "reaches back for beyond it is kept in a temporary file in $TMPDIR (else /tmp).\n"
    "\n"
    "  --size N     the stream's unpacked length: decoding may write no more, and must\n"
    "               give exactly N bytes. Without it the output may be up to 4 GiB - 1.\n"
    "  --sync       flush OUT to disk before it takes its name (as 'pack' --sync)\n"
    "  -q, --quiet  print nothing but errors\n"
    "  -v, --verbose  say what was unpacked (on stderr) even when stderr is not a\n"
    "               terminal; without it a success says nothing to a script\n"
    "  -h, --help   show this help\n";

// Each piece of output goes to OUT as it comes; a copy stays behind for the matches that
// reach back past the decoder's buffer (in memory up to a few MiB, then in a temporary
// file), since OUT may be a pipe that cannot be read back.
class UnpackSink : public DecodedSink {
public:
    explicit UnpackSink(OutputFile* output) : output_(output) {}
    // Tells runUnpack whose message it holds: one from OUT is shown as it is, any other gets the
    // input's label in front.
    bool outputFailed() const { return outputFailed_; }

    // OUT comes first, so the history holds only bytes that were written. A failure of the history
    // leaves outputFailed_ false and is reported against the stream.
    bool take(const uint8_t* data, size_t size, std::string* error) override
    {
        if (!output_->write(data, size, error)) {
            outputFailed_ = true;
            return false;
        }
        return history_.take(data, size, error);
    }
    bool giveBack(uint64_t position, uint8_t* to, size_t size, std::string* error) override
    {
        return history_.giveBack(position, to, size, error);
    }

private:
    OutputFile* output_;
    DecodedCopy history_;
    bool outputFailed_ = false;
};

}  // namespace

int runUnpack(const Arguments& args, size_t first)
{
    StreamArgs a;
    int exitCode;
    if (!parseStreamArgs("unpack", kUnpackHelp, args, first, &a, &exitCode)) return exitCode;
    std::string error;
    // A stream from standard input is held in memory (its length is known only at its
    // end); a file is read a window at a time.
    InputFile input;
    std::vector<uint8_t> piped;
    PackedStream stream;
    if (isStdio(a.in)) {
        if (!readStandardInput(&piped, kPackLargestInput, &error)) return fail(error);
        stream.bytes = piped.data();
        stream.size = piped.size();
    } else {
        if (!input.open(a.in, kPackLargestInput, &error)) return fail(error);
        stream.size = input.size();
        stream.read = [&input](uint64_t offset, uint8_t* to, size_t size, std::string* e) {
            return input.readAt(offset, to, size, e);
        };
    }
    const std::string label = isStdio(a.in) ? std::string("standard input") : a.in;
    if (stream.size < MinStreamSize) return fail(label + ": empty, and " EMPTY_STREAM_REASON);
    OutputFile output;
    std::vector<const InputFile*> inputs;
    if (!isStdio(a.in)) inputs.push_back(&input);
    if (!output.prepare(a.out, inputs, &error)) return fail(error);
    output.setFlushToDisk(a.sync);
    setStdoutIsData(isStdio(a.out));

    const uint64_t limit = a.hasSize ? a.size : kPackLargestInput;
    UnpackSink sink(&output);
    UnpackResult r;
    if (!decodeInPieces(stream, static_cast<size_t>(limit), sink, &r, &error)) {
        return fail(sink.outputFailed() ? error : label + ": " + error);
    }
    if (r.status == UnpackOutputOverflow) {
        return fail(label + ": the stream decodes to more than " + withSeparators(limit) + " bytes" +
                    (a.hasSize ? std::string() : ", the most a packed stream holds"));
    }
    if (r.status != UnpackOk) {
        return fail(label + ": damaged stream (" + unpackStatusText(r.status) + " at byte " +
                    std::to_string(r.consumed) + ")");
    }
    if (a.hasSize && r.count != a.size) {
        return fail(label + ": the stream decodes to " + std::to_string(r.count) + " bytes, not " +
                    std::to_string(a.size));
    }
    if (r.consumed != stream.size) {
        warn(label + ": " + std::to_string(stream.size - r.consumed) +
             " bytes after the stream's end marker ignored");
    }
    if (!output.commit(&error)) return fail(error);
    // As pack: silent on success unless asked, or a person is watching.
    if (!a.verbose && !stderrIsTerminal()) return ExitOk;
    setStdoutIsData(true);
    summary("%s: %s bytes unpacked to %s\n", isStdio(a.out) ? "standard output" : a.out.c_str(),
            withSeparators(stream.size).c_str(), withSeparators(r.count).c_str());
    return ExitOk;
}
