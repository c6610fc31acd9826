// Shared conventions of the mkpatch commands: messages, exit codes, option parsing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "pack.h"

const int ExitOk = 0;
const int ExitFailure = 1;
const int ExitUsage = 2;

// "mkpatch: error: <message>" on stderr; returns ExitFailure.
int fail(const std::string& message);
// The same, followed by a pointer to the command's help; returns ExitUsage.
int usageError(const std::string& command, const std::string& message);
void warn(const std::string& message);

// Every command's argument parser returns true to go on with the command, or false when
// the command is done: after --help (*exitCode ExitOk) or a usage error already printed
// (*exitCode ExitUsage).

// Walks a command's arguments: options (with "--name VALUE" or "--name=VALUE") and
// positional operands, in any order; "--" ends the options.
class ArgumentReader {
public:
    ArgumentReader(const std::vector<std::string>& args, size_t first) : args_(args), next_(first) {}

    // Next argument; false at the end. `isOption` tells whether it is an option name.
    bool next(std::string* argument, bool* isOption);
    // The value of the option just read; false (with a usage message in *error) if none.
    bool value(const std::string& option, std::string* result, std::string* error);

private:
    const std::vector<std::string>& args_;
    size_t next_;
    std::string inlineValue_;
    bool hasInlineValue_ = false;
    bool optionsEnded_ = false;
};

bool parseLevel(const std::string& text, PackLevel* level);
// A decimal size up to `limit`.
bool parseSize(const std::string& text, uint64_t limit, uint64_t* size);

// "1,234,567"
std::string withSeparators(uint64_t value);
