// Writes packed streams code by code, for tests that need exact, even invalid, streams.
// Tag bytes are reserved where their first bit is emitted and filled as later codes use
// them, exactly as the decoder consumes them.
#pragma once

#include <stdint.h>

#include <vector>

class StreamBuilder {
public:
    explicit StreamBuilder(uint8_t firstByte) { bytes_.push_back(firstByte); }

    StreamBuilder& literal(uint8_t byte)
    {
        bit(0);
        bytes_.push_back(byte);
        return *this;
    }
    // Prefix 1 0, gamma v, the offset's low byte, gamma n: the raw fields, unchecked.
    StreamBuilder& gammaMatch(uint32_t v, uint8_t low, uint32_t n)
    {
        bit(1);
        bit(0);
        gamma(v);
        bytes_.push_back(low);
        gamma(n);
        return *this;
    }
    // Prefix 1 0, gamma 2, gamma n: the repeat match (meaningful while the flag is clear).
    StreamBuilder& repeat(uint32_t n)
    {
        bit(1);
        bit(0);
        gamma(2);
        gamma(n);
        return *this;
    }
    StreamBuilder& shortMatch(uint8_t b)
    {
        bit(1);
        bit(1);
        bit(0);
        bytes_.push_back(b);
        return *this;
    }
    StreamBuilder& single(unsigned distance)
    {
        bit(1);
        bit(1);
        bit(1);
        for (int i = 3; i >= 0; --i) bit((distance >> i) & 1u);
        return *this;
    }
    StreamBuilder& end(uint8_t markerByte = 0)
    {
        return shortMatch(markerByte);
    }
    StreamBuilder& gamma(uint32_t v)
    {
        int top = 31;
        while (!((v >> top) & 1u)) --top;
        for (int i = top - 1; i >= 0; --i) {
            bit((v >> i) & 1u);
            bit(i > 0 ? 1 : 0);
        }
        return *this;
    }
    StreamBuilder& bit(unsigned b)
    {
        if (bitsLeft_ == 0) {
            tagPos_ = bytes_.size();
            bytes_.push_back(0);
            bitsLeft_ = 8;
        }
        --bitsLeft_;
        if (b) bytes_[tagPos_] = static_cast<uint8_t>(bytes_[tagPos_] | (1u << bitsLeft_));
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t tagPos_ = 0;
    unsigned bitsLeft_ = 0;
};
