// mkpatch: builds patch executables and looks inside them.
#include <stdio.h>

#include <errno.h>
#include <string.h>

#include <new>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "cli.h"
#include "commands/commands.h"
#include "io/platform.h"

namespace {

const char* const kHelp =
    "Usage: mkpatch COMMAND [ARGS...]\n"
    "\n"
    "Builds self-installing patch executables and inspects them.\n"
    "\n"
    "Commands:\n"
    "  build     build a patch executable from three members\n"
    "  list      show a patch executable's layout and members\n"
    "  verify    check a patch executable, decoding every stream\n"
    "  extract   write a patch executable's members into a folder\n"
    "  pack      pack one file into a packed stream\n"
    "  unpack    decode a packed stream\n"
    "\n"
    "'mkpatch COMMAND --help' describes a command. Exit status: 0 success, 1 failure,\n"
    "2 wrong usage.\n"
    "\n"
    "  -h, --help   show this help\n"
    "  --version    show the version\n";

int dispatch(const Arguments& args)
{
    // A bare call is a question, not a mistake: the usage, where errors go, as gzip does.
    if (args.size() < 2) {
        fputs(kHelp, stderr);
        return ExitUsage;
    }
    const std::string& command = args[1];
    if (command == "-h" || command == "--help" || command == "help") {
        fputs(kHelp, stdout);
        return ExitOk;
    }
    if (command == "--version") {
        printf("mkpatch %s\n", MKPATCH_VERSION);
        return ExitOk;
    }
    if (command == "build") return runBuild(args, 2);
    if (command == "list") return runList(args, 2);
    if (command == "verify") return runVerify(args, 2);
    if (command == "extract") return runExtract(args, 2);
    if (command == "pack") return runPack(args, 2);
    if (command == "unpack") return runUnpack(args, 2);
    return unknownOption("", command, {"build", "list", "verify", "extract", "pack", "unpack",
                                       "--help", "--version"});
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
    int status;
    // Large inputs are held in memory whole, and a 32-bit build has 2 GiB of address
    // space: running out is a failure to report like any other, not a crash.
    try {
        status = dispatch(commandLineArguments(argc, argv));
    } catch (const std::bad_alloc&) {
        status = fail("out of memory (inputs and their packed forms are held in memory whole)");
    }
    // What was printed is the command's result too: a full disk or a closed pipe on
    // stdout is a failure.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        const int code = errno;
        fail(std::string("cannot write to standard output: ") + strerror(code));
        if (status == ExitOk) status = ExitFailure;
    }
    return status;
}
