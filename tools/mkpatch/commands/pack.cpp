#include <stdio.h>

#include <vector>

#include "cli.h"
#include "commands/commands.h"
#include "commands/stream_args.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "io/platform.h"
#include "packing/pack_jobs.h"

namespace {

// Up to this input the stream is held in memory (it is rarely longer than its input);
// beyond, in a temporary file, so that memory holds the input and a few MiB of work.
const uint64_t kPackHeldInMemory = uint64_t(64) << 20;

const char* const kPackHelp =
    "Usage: mkpatch pack IN OUT [--level fast|best] [--threads N] [--sync]\n"
    "                   [--progress | --quiet] [--verbose]\n"
    "\n"
    "Packs the file IN into one packed stream, written to OUT. The stream has no header:\n"
    "keep IN's length to unpack it exactly (mkpatch unpack --size). OUT is replaced only\n"
    "when complete (a symbolic link is followed); a character device or FIFO is written\n"
    "straight through; a folder, or the same file as IN, is refused. '-' as IN reads\n"
    "standard input, as OUT writes standard output. A stream of an input over 64 MiB\n"
    "waits in a temporary file in $TMPDIR (else /tmp; on Windows the user's temporary\n"
    "folder), a smaller one in memory.\n"
    "\n"
    MKPATCH_PACK_OPTIONS_HELP
    "  -v, --verbose          say what was packed (on stderr) even when stderr is not a\n"
    "                         terminal; without it a success says nothing to a script\n"
    "  --sync                 flush OUT to disk before it takes its name, so that it is\n"
    "                         whole even after a crash of the system (as 'build' and\n"
    "                         'extract' always do); without it, as gzip, OUT is left to the\n"
    "                         system's cache\n"
    "  -h, --help             show this help\n";

}  // namespace

int runPack(const Arguments& args, size_t first)
{
    StreamArgs a;
    int exitCode;
    if (!parseStreamArgs("pack", kPackHelp, args, first, &a, &exitCode)) return exitCode;
    std::string error;
    // Standard input is read whole first: packing needs all of it at once, as for a file.
    std::vector<PackJob> jobs(1);
    InputFile input;
    std::vector<const InputFile*> inputs;
    if (isStdio(a.in)) {
        jobs[0].label = "standard input";
        if (!readStandardInput(&jobs[0].bytes, kPackLargestInput, &error)) return fail(error);
    } else {
        if (!input.open(a.in, kPackLargestInput, &error)) return fail(error);
        jobs[0].label = a.in;
        jobs[0].input = &input;
        inputs.push_back(&input);
    }
    // A big input's stream waits in a temporary file, not beside the input in memory.
    jobs[0].toScratch = (jobs[0].input ? jobs[0].input->size() : jobs[0].bytes.size()) > kPackHeldInMemory;
    OutputFile output;
    if (!output.prepare(a.out, inputs, &error)) return fail(error);
    output.setFlushToDisk(a.sync);
    setStdoutIsData(isStdio(a.out));
    if (!packJobs(&jobs, a.pack, &error)) return fail(error);
    const bool written =
        jobs[0].toScratch
            ? jobs[0].scratch->eachPiece([&](const uint8_t* data, size_t size) { return output.write(data, size, &error); },
                                         &error)
            : output.write(jobs[0].packed.data(), jobs[0].packed.size(), &error);
    if (!written || !output.commit(&error)) return fail(error);
    // Silent on success unless asked, or a person is watching; then on stderr, where
    // the summary never mixes with what a pipe carries.
    if (!a.verbose && !stderrIsTerminal()) return ExitOk;
    setStdoutIsData(true);
    summary("%s: %s bytes packed to %s\n", isStdio(a.out) ? "standard output" : a.out.c_str(),
            withSeparators(jobs[0].size).c_str(), withSeparators(jobs[0].packedSize).c_str());
    return ExitOk;
}
