// Walks a packed stream code by code and checks every rule that an encoder must obey,
// independently of the decoder under test: it keeps its own bit reader, its own state and
// its own copy loop, so that a fault shared by encoder and decoder cannot hide.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tagged_model.h"

struct StreamReport {
    bool valid = false;
    std::string fault;  // the first rule broken, with the stream position
    std::vector<uint8_t> output;
    // How often each code occurs, to show which paths of an encoder a test has reached.
    size_t literals = 0, singles = 0, shortMatches = 0, gammaMatches = 0, repeats = 0;
    std::vector<uint32_t> gammaOffsets;  // every gamma match's offset, in stream order
};

class StreamValidator {
public:
    explicit StreamValidator(const std::vector<uint8_t>& stream) : s_(stream) {}

    // Checks the whole stream; `expectedSize` is the unpacked size the container would record.
    StreamReport run(size_t expectedSize)
    {
        StreamReport r;
        expected_ = expectedSize;
        if (s_.empty()) return fail(r, "empty stream");
        r.output.push_back(s_[pos_++]);
        bool flag = false;
        bool haveOffset = false;
        uint32_t lastOffset = 0;
        for (;;) {
            unsigned b0;
            if (!bit(b0)) return fail(r, "stream ends inside a code");
            if (b0 == 0) {
                uint8_t lit;
                if (!byte(lit)) return fail(r, "stream ends inside a literal");
                if (r.output.size() == expectedSize) return fail(r, "output longer than the input");
                r.output.push_back(lit);
                ++r.literals;
                flag = false;
                continue;
            }
            unsigned b1;
            if (!bit(b1)) return fail(r, "stream ends inside a prefix");
            if (b1 == 1) {
                unsigned b2;
                if (!bit(b2)) return fail(r, "stream ends inside a prefix");
                if (b2 == 1) {
                    unsigned d = 0;
                    for (int i = 0; i < 4; ++i) {
                        unsigned x;
                        if (!bit(x)) return fail(r, "stream ends inside a single byte");
                        d = d * 2 + x;
                    }
                    if (d > r.output.size()) return fail(r, "single byte reaches before the start");
                    if (r.output.size() == expectedSize) return fail(r, "output longer than the input");
                    r.output.push_back(d ? r.output[r.output.size() - d] : 0);
                    ++r.singles;
                    flag = false;
                    continue;
                }
                uint8_t sb;
                if (!byte(sb)) return fail(r, "stream ends inside a short match");
                if (sb < 2) {
                    if (sb != 0) return fail(r, "end marker byte is not 0x00");
                    if (pos_ != s_.size()) return fail(r, "bytes follow the end marker");
                    if (tag_ != 0) return fail(r, "unused bits of the last tag are not zero");
                    break;
                }
                if (!copy(r, sb >> 1, 2u + (sb & 1u))) return fail(r, "short match outside the output");
                lastOffset = sb >> 1;
                haveOffset = true;
                ++r.shortMatches;
                flag = true;
                continue;
            }
            uint64_t v;
            if (!gamma(v)) return fail(r, "bad gamma value");
            if (!flag && v == kTaggedRepeatHigh) {
                if (!haveOffset) return fail(r, "repeat match before any offset was set");
                uint64_t n;
                if (!gamma(n)) return fail(r, "bad gamma value");
                if (!copy(r, lastOffset, n)) return fail(r, "repeat match longer than the input");
                ++r.repeats;
                flag = true;
                continue;
            }
            if (!flag && v < 3) return fail(r, "gamma match with v below 3 while the flag is clear");
            uint8_t low;
            if (!byte(low)) return fail(r, "stream ends inside a gamma match");
            uint64_t n;
            if (!gamma(n)) return fail(r, "bad gamma value");
            const uint64_t offset = (v - taggedOffsetBias(flag)) * 256 + low;
            if (offset == 0 || offset > r.output.size())
                return fail(r, "gamma match offset outside 1..bytes written");
            const uint64_t length = n + gammaLengthBias(static_cast<size_t>(offset));
            if (!copy(r, offset, length)) return fail(r, "gamma match longer than the input");
            lastOffset = static_cast<uint32_t>(offset);
            haveOffset = true;
            r.gammaOffsets.push_back(lastOffset);
            ++r.gammaMatches;
            flag = true;
        }
        if (r.output.size() != expectedSize) return fail(r, "output size differs from the input size");
        r.valid = true;
        return r;
    }

private:
    StreamReport& fail(StreamReport& r, const char* what)
    {
        r.valid = false;
        r.fault = std::string(what) + " (stream byte " + std::to_string(pos_) + ")";
        return r;
    }

    bool bit(unsigned& b)
    {
        if (unusedTagBits_ == 0) {
            if (pos_ >= s_.size()) return false;
            tag_ = s_[pos_++];
            unusedTagBits_ = 8;
        }
        --unusedTagBits_;
        b = (tag_ >> unusedTagBits_) & 1u;
        // What is left of the tag must be all zero once the end marker is read.
        tag_ &= static_cast<uint8_t>((1u << unusedTagBits_) - 1u);
        return true;
    }
    bool byte(uint8_t& b)
    {
        if (pos_ >= s_.size()) return false;
        b = s_[pos_++];
        return true;
    }
    // Gamma values are 32-bit: a 33rd significant bit is a fault.
    bool gamma(uint64_t& v)
    {
        v = 1;
        unsigned more = 1;
        while (more) {
            unsigned b;
            if (!bit(b)) return false;
            v = v * 2 + b;
            if (v > 0xFFFFFFFFu) return false;
            if (!bit(more)) return false;
        }
        return true;
    }
    bool copy(StreamReport& r, uint64_t offset, uint64_t length)
    {
        if (offset == 0 || offset > r.output.size()) return false;
        if (r.output.size() > expected_ || length > expected_ - r.output.size()) return false;
        // offset <= size() was checked above, so it fits a size_t of any width.
        const size_t back = static_cast<size_t>(offset);
        for (uint64_t i = 0; i < length; ++i) r.output.push_back(r.output[r.output.size() - back]);
        return true;
    }

    const std::vector<uint8_t>& s_;
    size_t expected_ = 0;
    size_t pos_ = 0;
    uint8_t tag_ = 0;
    unsigned unusedTagBits_ = 0;
};
