/*
 * Reports the tool's errors, warnings and summaries, and splits its command lines into options,
 * values and operands. Three file-wide flags steer the output, so they need to be set before the
 * first message they should affect: errors reach stderr regardless of them, while warnings,
 * summaries and the JSON error document depend on them. Parsing is a loop over
 * ArgumentReader::next(), with value() or noValue() called right after an option, because both use
 * what next() left behind. A rejected name goes through unknownOption() to nearestName() for a
 * suggestion and ends in usageError(), whose result is the exit status.
 */
#include "cli.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

#include "commands/json_writer.h"

namespace {

bool Quiet = false;
bool StdoutIsData = false;
bool JsonOutput = false;

// Edits (a letter replaced, inserted, deleted, or two neighbours swapped) from a to b.
size_t editDistance(const std::string& a, const std::string& b)
{
    // d[i][j] is the number of edits between the first i letters of a and the first j of b; row
    // and column 0 stand for an empty prefix, hence the extra one in each size.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two crossed neighbours cost one edit instead of two replacements: "levle" is 1 away
            // from "level", not 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

std::string withoutDashes(const std::string& name)
{
    const size_t start = name.find_first_not_of('-');
    return start == std::string::npos ? std::string() : name.substr(start);
}

}  // namespace

const char* errorKindName(ErrorKind kind)
{
    // Without a default, a compiler that checks enum switches can point out a kind added later;
    // Failure leaves the switch for the "failed" below.
    switch (kind) {
    case ErrorKind::Failure:
        break;
    case ErrorKind::Usage:
        return "usage";
    case ErrorKind::Input:
        return "input";
    case ErrorKind::NotAPatch:
        return "not-a-patch";
    case ErrorKind::Damaged:
        return "damaged";
    case ErrorKind::OldFile:
        return "old-file";
    case ErrorKind::NoRoom:
        return "no-room";
    case ErrorKind::Output:
        return "output";
    }
    return "failed";
}

std::string jsonErrorObject(ErrorKind kind, const std::string& message)
{
    return std::string("{\"kind\": \"") + errorKindName(kind) + "\", \"message\": " +
           jsonString(message) + "}";
}

void setJsonOutput(bool json) { JsonOutput = json; }
bool jsonOutput() { return JsonOutput; }

namespace {

void printJsonError(ErrorKind kind, const std::string& message, int status)
{
    // -q leaves stdout empty, --json or not: the exit status says it all.
    if (!JsonOutput || Quiet) return;
    printf("{\"formatVersion\": 1, \"exitStatus\": %d, \"error\": %s}\n", status,
           jsonErrorObject(kind, message).c_str());
}

}  // namespace

int fail(const std::string& message) { return failAs(ErrorKind::Failure, message); }

int failAs(ErrorKind kind, const std::string& message)
{
    fprintf(stderr, "mkpatch: error: %s\n", message.c_str());
    printJsonError(kind, message, ExitFailure);
    return ExitFailure;
}

bool firstTime(std::vector<std::string>* seen, const std::string& name, std::string* error)
{
    if (std::find(seen->begin(), seen->end(), name) != seen->end()) {
        *error = "option " + name + " given twice: give it once";
        return false;
    }
    seen->push_back(name);
    return true;
}

int usageError(const std::string& command, const std::string& message)
{
    fprintf(stderr, "mkpatch: error: %s\n", message.c_str());
    printJsonError(ErrorKind::Usage, message, ExitUsage);
    fprintf(stderr, "Try 'mkpatch %s--help'.\n", command.empty() ? "" : (command + " ").c_str());
    return ExitUsage;
}

void warn(const std::string& message)
{
    if (!Quiet) fprintf(stderr, "mkpatch: warning: %s\n", message.c_str());
}

void setQuiet(bool quiet) { Quiet = quiet; }
bool quiet() { return Quiet; }
void setStdoutIsData(bool isData) { StdoutIsData = isData; }

void summary(const char* format, ...)
{
    if (Quiet) return;
    va_list args;
    va_start(args, format);
    vfprintf(StdoutIsData || JsonOutput ? stderr : stdout, format, args);
    va_end(args);
}

std::string nearestName(const std::string& given, const std::vector<std::string>& known)
{
    // Two letters are too few to guess from.
    const std::string typed = withoutDashes(given);
    if (typed.size() < 3) return std::string();
    // A unique prefix ("--prog") names its option.
    std::string prefixOf;
    size_t prefixes = 0;
    for (const std::string& name : known) {
        // Compared with the dashes included, so "--lev" can be a prefix of "--level" but "lev"
        // cannot. A name shorter than what was typed never matches.
        if (name.compare(0, given.size(), given) == 0) {
            prefixOf = name;
            ++prefixes;
        }
    }
    if (prefixes == 1) return prefixOf;
    // Else the nearest within one edit per four letters (at least one), leading dashes
    // aside: "-lvel" is near "--level" too.
    std::string best;
    // One above the allowed distance, since the test below is strict: 5 letters give 2 and so
    // allow 1 edit, 8 letters give 3 and allow 2. On a tie the earlier name in `known` stays.
    size_t bestDistance = std::max<size_t>(1, typed.size() / 4) + 1;
    for (const std::string& name : known) {
        const size_t distance = editDistance(typed, withoutDashes(name));
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

int unknownOption(const std::string& command, const std::string& given,
                  const std::vector<std::string>& known)
{
    const std::string what = command.empty() && (given.empty() || given[0] != '-') ? "command" : "option";
    const std::string nearest = nearestName(given, known);
    return usageError(command, "unknown " + what + " '" + given + "'" +
                                   (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
}

bool ArgumentReader::next(std::string* argument, bool* isOption)
{
    hasInlineValue_ = false;
    if (next_ >= args_.size()) return false;
    const std::string& arg = args_[next_++];
    if (!optionsEnded_ && arg == "--") {
        optionsEnded_ = true;
        // Recurses once at most: with optionsEnded_ set, a second "--" is returned as an operand.
        return next(argument, isOption);
    }
    // The size test also covers an empty argument and makes reading arg[1] below valid.
    if (optionsEnded_ || arg.size() < 2 || arg[0] != '-') {
        *argument = arg;
        *isOption = false;
        return true;
    }
    *isOption = true;
    typed_ = arg;
    // Only long options split at "=". In "-o=x" it belongs to the value, "=x", and "--name=" has a
    // joined value that is empty, which is why hasInlineValue_ exists beside the string.
    const size_t equals = arg.find('=');
    if (arg[1] != '-') {
        // "-oFILE": the letter is the option, the rest its value.
        *argument = arg.substr(0, 2);
        if (arg.size() > 2) {
            inlineValue_ = arg.substr(2);
            hasInlineValue_ = true;
        }
    } else if (equals != std::string::npos) {
        *argument = arg.substr(0, equals);
        inlineValue_ = arg.substr(equals + 1);
        hasInlineValue_ = true;
    } else {
        *argument = arg;
    }
    return true;
}

// Rebuilds the bare name by cutting the value off typed_, and the "=" too for a long option:
// "--json=1" keeps 8 - 1 - 1 = 6 letters, "-qv" keeps 3 - 1 = 2.
bool ArgumentReader::noValue(std::string* error)
{
    if (!hasInlineValue_) return true;
    *error = "option " + typed_.substr(0, typed_.size() - inlineValue_.size() -
                                              (typed_[1] == '-' ? 1 : 0)) +
             " takes no value ('" + typed_ + "')";
    hasInlineValue_ = false;
    return false;
}

// A joined value wins; otherwise the following argument is consumed as it stands, even if it
// begins with a dash or is "--".
bool ArgumentReader::value(const std::string& option, std::string* result, std::string* error)
{
    if (hasInlineValue_) {
        *result = inlineValue_;
        hasInlineValue_ = false;
        return true;
    }
    if (next_ >= args_.size()) {
        *error = "option " + option + " needs a value";
        return false;
    }
    *result = args_[next_++];
    return true;
}

bool parseLevel(const std::string& text, PackLevel* level)
{
    if (text == "fast") {
        *level = PackLevel::Fast;
    } else if (text == "best") {
        *level = PackLevel::Best;
    } else {
        return false;
    }
    return true;
}

bool parseSize(const std::string& text, uint64_t limit, uint64_t* size)
{
    // Nineteen digits are at most 9,999,999,999,999,999,999, which fits in 64 bits, so the loop
    // cannot overflow before the limit is checked. Leading zeros count towards the 19.
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > limit) return false;
    *size = value;
    return true;
}

std::string withSeparators(uint64_t value)
{
    std::string digits = std::to_string(value);
    // Goes from right to left so that an inserted comma does not shift the positions still to
    // come: 1234567 becomes "1234,567" at i = 7, then "1,234,567" at i = 4.
    for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
    return digits;
}
