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
// `verify` of a patch sound as far as it could be checked, some of it left unchecked (a
// delta member without its old file): neither sound (0) nor damaged (1), which -q must
// tell apart by the status alone.
const int ExitIncomplete = 3;

// What went wrong, for a script: the "kind" of the error object of --json, a name that
// stays as it is while messages are reworded.
enum class ErrorKind {
    Failure,   // "failed": anything not below
    Usage,     // "usage": wrong usage (exit status 2)
    Input,     // "input": an input cannot be opened or read, or is not a regular file
    NotAPatch, // "not-a-patch": a file that does not read as a patch executable
    Damaged,   // "damaged": a patch whose streams or checksums are wrong
    OldFile,   // "old-file": an old file (--base) missing or not the one a delta needs
    NoRoom,    // "no-room": too little free space for the temporary files or the output
    Output,    // "output": the output cannot be prepared or written
};
const char* errorKindName(ErrorKind kind);

// "mkpatch: error: <message>" on stderr; returns ExitFailure. With --json, the error
// object is also printed on stdout (jsonErrorDocument).
int fail(const std::string& message);
int failAs(ErrorKind kind, const std::string& message);
// The same, followed by a pointer to the command's help; returns ExitUsage.
int usageError(const std::string& command, const std::string& message);

// --json was given: the command's answer on stdout is one JSON document, errors included,
// and what is said besides (summaries) goes to stderr.
void setJsonOutput(bool json);
bool jsonOutput();
// {"kind": "...", "message": "..."}
std::string jsonErrorObject(ErrorKind kind, const std::string& message);

// An option that takes one value, given a second time, is wrong usage: which of the two
// was meant cannot be guessed. `name` is the option's long name (aliases share it); false,
// with a usage message in *error, when it was already seen.
bool firstTime(std::vector<std::string>* seen, const std::string& name, std::string* error);
// "mkpatch: warning: <message>" on stderr, unless -q.
void warn(const std::string& message);

// What a command says besides its errors and the data it was asked for. -q silences it
// all (warnings and progress too). A summary goes to stdout, or to stderr when stdout
// carries the command's data ("-" as its output), so that it never mixes with the data.
void setQuiet(bool quiet);
bool quiet();
void setStdoutIsData(bool isData);
void summary(const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// "-" names standard input or output where a command reads or writes a stream.
inline bool isStdio(const std::string& path) { return path == "-"; }

// An unknown option or command: "unknown option '--levle' (did you mean --level?)" as a
// usage error. The suggestion is the known name nearest to what was typed (a letter
// wrong, missing, extra or two swapped per few letters, or a unique prefix), if any is near.
int unknownOption(const std::string& command, const std::string& given,
                  const std::vector<std::string>& known);
std::string nearestName(const std::string& given, const std::vector<std::string>& known);

// Every command's argument parser returns true to go on with the command, or false when
// the command is done: after --help (*exitCode ExitOk) or a usage error already printed
// (*exitCode ExitUsage).

// Walks a command's arguments: options and positional operands, in any order; "--"
// ends the options, and "-" alone is an operand. An option's value follows it
// ("--name VALUE", "-o VALUE") or is joined to it ("--name=VALUE", "-oVALUE"): a short
// option is a dash and one letter, the rest of the argument its value.
class ArgumentReader {
public:
    ArgumentReader(const std::vector<std::string>& args, size_t first) : args_(args), next_(first) {}

    // Next argument; false at the end. `isOption` tells whether it is an option name
    // ("--name" or "-o", without a joined value).
    bool next(std::string* argument, bool* isOption);
    // The value of the option just read; false (with a usage message in *error) if none.
    bool value(const std::string& option, std::string* result, std::string* error);
    // For an option that takes no value: false, with a usage message in *error, when a
    // value was joined to it ("--json=1", "-qv").
    bool noValue(std::string* error);
    // The option just read as it was typed, joined value included.
    const std::string& typed() const { return typed_; }

private:
    const std::vector<std::string>& args_;
    size_t next_;
    std::string typed_;
    std::string inlineValue_;
    bool hasInlineValue_ = false;
    bool optionsEnded_ = false;
};

bool parseLevel(const std::string& text, PackLevel* level);
// A decimal size up to `limit`.
bool parseSize(const std::string& text, uint64_t limit, uint64_t* size);

// "1,234,567"
std::string withSeparators(uint64_t value);
