#include "commands/stream_args.h"

#include <stdio.h>

#include <vector>

#include "cli.h"

bool parseStreamArgs(const std::string& command, const char* help, const Arguments& args,
                     size_t first, StreamArgs* out, int* exitCode)
{
    *exitCode = ExitUsage;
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
            if (!parseSize(value, kPackLargestInput, &out->size) || out->size == 0) {
                usageError(command, "--size must be a number of bytes from 1 to 4294967295");
                return false;
            }
            out->hasSize = true;
        } else {
            usageError(command, "unknown option '" + arg + "'");
            return false;
        }
    }
    if (files.size() != 2) {
        usageError(command, "expected IN and OUT");
        return false;
    }
    out->in = files[0];
    out->out = files[1];
    return true;
}
