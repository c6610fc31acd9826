#include "cli.h"

#include <stdio.h>


int fail(const std::string& message)
{
    fprintf(stderr, "mkpatch: error: %s\n", message.c_str());
    return ExitFailure;
}

int usageError(const std::string& command, const std::string& message)
{
    fprintf(stderr, "mkpatch: error: %s\n", message.c_str());
    fprintf(stderr, "Try 'mkpatch %s--help'.\n", command.empty() ? "" : (command + " ").c_str());
    return ExitUsage;
}

void warn(const std::string& message) { fprintf(stderr, "mkpatch: warning: %s\n", message.c_str()); }

bool ArgumentReader::next(std::string* argument, bool* isOption)
{
    hasInlineValue_ = false;
    if (next_ >= args_.size()) return false;
    const std::string& arg = args_[next_++];
    if (!optionsEnded_ && arg == "--") {
        optionsEnded_ = true;
        return next(argument, isOption);
    }
    if (optionsEnded_ || arg.size() < 2 || arg[0] != '-') {
        *argument = arg;
        *isOption = false;
        return true;
    }
    *isOption = true;
    const size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
        *argument = arg.substr(0, equals);
        inlineValue_ = arg.substr(equals + 1);
        hasInlineValue_ = true;
    } else {
        *argument = arg;
    }
    return true;
}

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
    for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
    return digits;
}
