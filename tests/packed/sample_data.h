// Inputs for the codec's tests: bytes of the kinds a patch carries, the same for a seed.
#pragma once

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Words, spaces, punctuation and numbers: matches of every length and distance.
inline std::vector<uint8_t> text(size_t n, uint32_t seed)
{
    static const char* const words[] = {"the", "of", "and", "patch", "game", "file", "into",
                                        "directory", "is", "written", "a", "setup", "library",
                                        "packed", "stream", "Steelhaven", "with", "every", "member"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % (sizeof words / sizeof words[0])];
        const unsigned r = rng() % 16;
        s += r == 0 ? ", " : r == 1 ? ".\n" : r == 2 ? " " + std::to_string(rng() % 2000) + " " : " ";
    }
    s.resize(n);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Fixed-layout records whose fields change a little from one to the next, with zero
// padding: the data where repeat matches and single bytes pay.
inline std::vector<uint8_t> records(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> b;
    uint32_t id = 1000;
    while (b.size() < n) {
        id += 1 + static_cast<uint32_t>(rng() % 3);
        const std::string rec = "id=" + std::to_string(id) + ";kind=" + "ABCD"[rng() % 4] +
                                ";size=" + std::to_string(rng() % 100000) + ";";
        b.insert(b.end(), rec.begin(), rec.end());
        b.insert(b.end(), 3 + rng() % 4, 0);
    }
    b.resize(n);
    return b;
}

// Runs of one of four byte values, up to 300 long.
inline std::vector<uint8_t> runs(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> b;
    while (b.size() < n) b.insert(b.end(), 1 + rng() % 300, static_cast<uint8_t>(rng() % 4));
    b.resize(n);
    return b;
}
