/*
 * Turns the command line of list, verify or extract into an InspectArgs, with the command's name
 * deciding which options are accepted. One loop takes the arguments in order and stops at the
 * first error or at a help request; the checks for what is missing run only after it. Quiet mode
 * is the exception: it goes to setQuiet at once and is not stored in the result.
 */
#include "commands/inspect_args.h"

#include <stdio.h>

#include "cli.h"

bool parseInspectArgs(const std::string& command, const char* help, const Arguments& args,
                      size_t first, InspectArgs* out, int* exitCode)
{
    *exitCode = ExitUsage;
    const bool extract = command == "extract";
    const bool takesBase = extract || command == "verify";
    ArgumentReader reader(args, first);
    std::string arg, error;
    bool isOption;
    while (reader.next(&arg, &isOption)) {
        if (!isOption) {
            if (!out->file.empty()) {
                usageError(command, "unexpected argument '" + arg + "'");
                return false;
            }
            out->file = arg;
        } else if (arg == "-h" || arg == "--help") {
            fputs(help, stdout);
            *exitCode = ExitOk;
            return false;
        } else if ((arg == "-q" || arg == "--quiet") || (command == "list" && arg == "--json") ||
                   (extract && arg == "--force")) {
            if (!reader.noValue(&error)) {
                usageError(command, error);
                return false;
            }
            if (arg == "--json") out->json = true;
            if (arg == "--force") out->force = true;
            if (arg == "-q" || arg == "--quiet") setQuiet(true);
        } else if (extract && (arg == "-C" || arg == "--directory")) {
            if (!reader.value(arg, &out->directory, &error)) {
                usageError(command, error);
                return false;
            }
        } else if (extract && arg == "--setup-library") {
            if (!reader.value(arg, &out->setupOut, &error)) {
                usageError(command, error);
                return false;
            }
        } else if (takesBase && arg == "--base") {
            if (!reader.value(arg, &out->baseDir, &error)) {
                usageError(command, error);
                return false;
            }
            // An empty baseDir means "not given" to runExtract, so an explicit empty value has to
            // be refused here.
            if (out->baseDir.empty()) {
                usageError(command, "--base takes the old game folder, not an empty path");
                return false;
            }
        } else {
            // Mirrors the conditions of the branches above; a new option belongs in both.
            std::vector<std::string> known = {"--quiet", "--help"};
            if (command == "list") known.push_back("--json");
            if (takesBase) known.push_back("--base");
            if (extract) known.insert(known.end(), {"--directory", "--force", "--setup-library"});
            unknownOption(command, arg, known);
            return false;
        }
    }
    if (out->file.empty()) {
        usageError(command, "no patch executable given");
        return false;
    }
    // Catches an absent -C and an empty DIR alike.
    if (extract && out->directory.empty()) {
        usageError(command, "no target folder given (-C DIR)");
        return false;
    }
    return true;
}

