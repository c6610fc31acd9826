#include "commands/inspect_args.h"

#include <stdio.h>

#include "cli.h"

bool parseInspectArgs(const std::string& command, const char* help, const Arguments& args,
                      size_t first, InspectArgs* out, int* exitCode)
{
    *exitCode = ExitUsage;
    const bool extract = command == "extract";
    const bool takesBase = extract || command == "verify";
    const bool takesJson = !extract;
    ArgumentReader reader(args, first);
    std::string arg, error;
    bool isOption;
    std::vector<std::string> seen;
    while (reader.next(&arg, &isOption)) {
        const std::string once = arg == "-C" ? "--directory" : arg;
        if (isOption && (once == "--directory" || once == "--setup-library" || once == "--base") &&
            !firstTime(&seen, once, &error)) {
            usageError(command, error);
            return false;
        }
        if (!isOption) {
            if (extract && !out->file.empty()) {
                usageError(command, "unexpected argument '" + arg + "'");
                return false;
            }
            if (out->file.empty()) out->file = arg;
            out->files.push_back(arg);
        } else if (arg == "-h" || arg == "--help") {
            fputs(help, stdout);
            *exitCode = ExitOk;
            return false;
        } else if ((arg == "-q" || arg == "--quiet") || (takesJson && arg == "--json") ||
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
            if (out->baseDir.empty()) {
                usageError(command, "--base takes the old game folder, not an empty path");
                return false;
            }
        } else {
            std::vector<std::string> known = {"--quiet", "--help"};
            if (takesJson) known.push_back("--json");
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
    if (extract && out->directory.empty()) {
        usageError(command, "no target folder given (-C DIR)");
        return false;
    }
    return true;
}

