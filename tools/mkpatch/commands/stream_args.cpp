#include "commands/stream_args.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cli.h"

bool readStandardInput(std::vector<uint8_t>* bytes, uint64_t limit, std::string* error)
{
#ifdef _WIN32
    // In text mode Windows would turn CR LF into LF and take a Ctrl-Z byte for the end, which
    // ruins binary data.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::vector<uint8_t> piece(size_t(1) << 20);
    for (;;) {
        // Zero means the end of input or a read error; ferror after the loop tells which.
        const size_t n = fread(piece.data(), 1, piece.size(), stdin);
        if (n == 0) break;
        // Tested before the bytes are added, so the vector never grows past the limit. With a
        // limit of 10 and 8 bytes held, a piece of 2 is taken and one of 3 refused.
        if (bytes->size() + n > limit) {
            *error = "standard input holds more than " + withSeparators(limit) + " bytes";
            return false;
        }
        bytes->insert(bytes->end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (ferror(stdin)) {
        *error = std::string("cannot read standard input: ") + strerror(errno);
        return false;
    }
    return true;
}

bool parseStreamArgs(const std::string& command, const char* help, const Arguments& args,
                     size_t first, StreamArgs* out, int* exitCode)
{
    *exitCode = ExitUsage;
    const bool pack = command == "pack";
    ArgumentReader reader(args, first);
    std::string arg, value, error;
    bool isOption;
    std::vector<std::string> files;
    std::vector<std::string> seen;
    while (reader.next(&arg, &isOption)) {
        if (isOption && (arg == "--size" || arg == "--level" || arg == "--threads") &&
            !firstTime(&seen, arg, &error)) {
            usageError(command, error);
            return false;
        }
        if (!isOption) {
            files.push_back(arg);
        } else if (arg == "-h" || arg == "--help") {
            fputs(help, stdout);
            *exitCode = ExitOk;
            return false;
        } else if (arg == "-v" || arg == "--verbose") {
            if (!reader.noValue(&error)) {
                usageError(command, error);
                return false;
            }
            out->verbose = true;
        } else if (arg == "--sync") {
            if (!reader.noValue(&error)) {
                usageError(command, error);
                return false;
            }
            out->sync = true;
        } else if (pack) {
            bool handled = false;
            if (!readPackOption(&reader, arg, &out->pack, &handled, &error)) {
                usageError(command, error);
                return false;
            }
            if (!handled) {
                unknownOption(command, arg, {"--level", "--threads", "--progress", "--quiet", "--verbose", "--sync", "--help"});
                return false;
            }
        } else if (arg == "-q" || arg == "--quiet") {
            if (!reader.noValue(&error)) {
                usageError(command, error);
                return false;
            }
            setQuiet(true);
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
            unknownOption(command, arg, {"--size", "--quiet", "--verbose", "--sync", "--help"});
            return false;
        }
    }
    if (files.size() != 2) {
        usageError(command, "expected IN and OUT");
        return false;
    }
    if (quiet() && out->pack.progress == ProgressMode::Auto) out->pack.progress = ProgressMode::Never;
    out->in = files[0];
    out->out = files[1];
    return true;
}
