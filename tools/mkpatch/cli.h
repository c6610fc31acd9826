// Shared conventions of the mkpatch commands: messages, exit codes, option parsing,
// progress on a terminal.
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

// Progress of packing one input, shown on stderr only when it is a terminal and the
// input is large enough for the wait to be noticed.
class PackProgressDisplay {
public:
    PackProgressDisplay(const std::string& label, size_t total);
    ~PackProgressDisplay();
    PackProgress callback() const { return enabled_ ? &PackProgressDisplay::update : nullptr; }
    void* context() { return this; }

private:
    static void update(size_t done, size_t total, void* context);
    std::string label_;
    bool enabled_;
    bool shown_ = false;
    int lastPercent_ = -1;
};

// Packs data and decodes the result back, so that a stream the decoder would not turn
// into exactly `data` never reaches a file. Empty input gives an error.
bool packChecked(const std::vector<uint8_t>& data, PackLevel level, const std::string& label,
                 std::vector<uint8_t>* packed, std::string* error);
