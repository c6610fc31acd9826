#include "cli.h"

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <new>

#include "files.h"
#include "unpack.h"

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

namespace {
const size_t kProgressThreshold = 1u << 20;
}

PackProgressDisplay::PackProgressDisplay(const std::string& label, size_t total)
    : label_(label), enabled_(total >= kProgressThreshold && stderrIsTerminal())
{
}

PackProgressDisplay::~PackProgressDisplay()
{
    if (shown_) {
        fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size() + 32), "");
        fflush(stderr);
    }
}

void PackProgressDisplay::update(size_t done, size_t total, void* context)
{
    PackProgressDisplay* self = static_cast<PackProgressDisplay*>(context);
    const int percent = total ? static_cast<int>(static_cast<double>(done) * 100.0 /
                                                 static_cast<double>(total))
                              : 100;
    if (percent == self->lastPercent_) return;
    self->lastPercent_ = percent;
    self->shown_ = true;
    fprintf(stderr, "\rmkpatch: packing %s: %3d%%", self->label_.c_str(), percent);
    fflush(stderr);
}

bool packChecked(const std::vector<uint8_t>& data, PackLevel level, const std::string& label,
                 std::vector<uint8_t>* packed, std::string* error)
{
    if (data.empty()) {
        *error = label + " is empty: a packed stream holds at least one byte";
        return false;
    }
    {
        PackProgressDisplay progress(label, data.size());
        *packed = packStream(data.data(), data.size(), level, progress.callback(),
                             progress.context());
    }
    std::unique_ptr<uint8_t[]> check(new (std::nothrow) uint8_t[data.size()]);
    if (!check) {
        *error = "out of memory checking the packed form of " + label;
        return false;
    }
    const UnpackResult r = unpackStream(packed->data(), packed->size(), check.get(), data.size());
    if (packed->empty() || r.status != UnpackOk || r.count != data.size() ||
        r.consumed != packed->size() ||
        !std::equal(data.begin(), data.end(), check.get())) {
        *error = "internal error: the packed form of " + label + " does not decode back to it";
        return false;
    }
    return true;
}
