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
#include "response_files.h"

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
    "  -q, --quiet  (before or after the command) print nothing but errors\n"
    "  --json       (build, list, verify) answer in JSON on stdout, errors included:\n"
    "               {\"error\": {\"kind\", \"message\"}}, the exit status unchanged\n"
    "  -h, --help   show this help\n"
    "  --version    show the version\n"
    "\n"
    "An argument @FILE stands for the lines of FILE, one argument a line as it is (no\n"
    "quoting; LF or CR LF; empty lines skipped); @@TEXT is the argument @TEXT. Response\n"
    "files do not nest.\n";

// Whether the command line asks for JSON: then even the errors of its parsing are told
// in JSON, wherever --json stands among the options.
bool asksForJson(const Arguments& args)
{
    for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--json") return true;
    }
    return false;
}

int dispatch(const Arguments& given)
{
    // A bare call is a question, not a mistake: the usage, where errors go, as gzip does.
    if (given.size() < 2) {
        fputs(kHelp, stderr);
        return ExitUsage;
    }
    Arguments args;
    std::string error;
    if (!expandResponseFiles(given, &args, &error)) {
        setJsonOutput(asksForJson(given));
        return usageError("", error);
    }
    setJsonOutput(asksForJson(args));
    // The options of the tool as a whole, before the command as after it.
    size_t at = 1;
    for (; at < args.size(); ++at) {
        const std::string& option = args[at];
        if (option == "-h" || option == "--help" || option == "help") {
            fputs(kHelp, stdout);
            return ExitOk;
        }
        if (option == "--version") {
            printf("mkpatch %s\n", MKPATCH_VERSION);
            return ExitOk;
        }
        if (option != "-q" && option != "--quiet") break;
        setQuiet(true);
    }
    if (at == args.size()) return usageError("", "no command given");
    const std::string& command = args[at];
    if (command == "build") return runBuild(args, at + 1);
    if (command == "list") return runList(args, at + 1);
    if (command == "verify") return runVerify(args, at + 1);
    if (command == "extract") return runExtract(args, at + 1);
    if (command == "pack") return runPack(args, at + 1);
    if (command == "unpack") return runUnpack(args, at + 1);
    return unknownOption("", command, {"build", "list", "verify", "extract", "pack", "unpack",
                                       "--help", "--version", "--quiet"});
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
