// Encoders of a member against the player's old file (the base). Used by the host tools
// only. Two codings, each best at its own kind of change:
//  - the approximate-match program (delta_apply.h), for executables, whose releases
//    shift code and change many addresses by the same amount;
//  - the stream with a base (packStreamWithBase, unpackBeginAfter), the packed stream of
//    base || member less the base's part, for everything else: its matches reach back
//    into the old file as into the member's own bytes.
// deltaPack codes a member both ways at the fast level, packs at the best level the coding
// that is ahead (or both, where neither is clearly ahead), and keeps the smallest stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "pack.h"

// The index of the old file that the program's encoder searches holds sampled positions:
// every position of an old file up to DeltaIndexDenseSize bytes, every few positions
// beyond, so that it never takes more than DeltaIndexMaxBytes (for an old file of 1 GiB:
// every 16th position).
const size_t DeltaIndexMaxBytes = size_t(256) << 20;
const size_t DeltaIndexDenseSize = DeltaIndexMaxBytes / 8;

// The program (before packing) that makes src[0..srcSize) from old[0..oldSize); it applies
// (deltaApplyContinue) back to exactly src. Either may be empty; an empty src gives an
// empty program. Memory besides the inputs and the result: the index, at most
// DeltaIndexMaxBytes. Inputs longer than kPackLargestInput give an empty result.
// Throws std::bad_alloc when memory runs out.
std::vector<uint8_t> deltaProgram(const uint8_t* old, size_t oldSize, const uint8_t* src, size_t srcSize);

// The same program, handed to `sink` as it is made (pieces of 1 to 2 MiB, in order, on
// the calling thread) instead of held whole. Returns its length, or 0 where
// deltaProgram gives an empty result or the sink stopped the work (after which the sink
// may hold a part of a program).
uint64_t deltaProgramTo(const uint8_t* old, size_t oldSize, const uint8_t* src, size_t srcSize, PackSink& sink);

// The program, packed with no match farther back than DeltaProgramReach: what
// deltaDecode takes. Empty for an empty src or inputs past kPackLargestInput.
std::vector<uint8_t> deltaPackProgram(const uint8_t* old, size_t oldSize, const uint8_t* src, size_t srcSize,
                                      const PackOptions& options);

enum class DeltaCoding {
    Program,   // the approximate-match program, packed
    WithBase,  // the packed stream with the old file as its history
};

// Where deltaPackTo puts what it makes besides its tables: the program before packing and
// each packed stream, each up to about the member's size. A buffer is written once from
// its start, as a PackSink (write returns false to stop the coding), and read back whole
// only through view, which is called once it is complete, on the thread that called
// deltaPackTo. The stream of the fast level with a base may be written on a thread of its
// own while the program is written on the calling thread, each to a buffer of its own.
class DeltaBuffer : public PackSink {
public:
    virtual ~DeltaBuffer() = default;
    // How many bytes were written.
    virtual uint64_t size() const = 0;
    // Everything written, in one piece (a file mapped into memory, for instance), valid as
    // long as the buffer; null when it cannot be had, which stops the coding.
    virtual const uint8_t* view() = 0;
};

// Gives deltaPackTo its buffers, always on the thread that called it: make returns a new
// empty one, or null to stop the coding. A buffer is released as soon as deltaPackTo no
// longer needs it.
class DeltaSpace {
public:
    virtual std::unique_ptr<DeltaBuffer> make() = 0;

protected:
    ~DeltaSpace() = default;
};

struct DeltaPacked {
    DeltaCoding coding;
    bool ranged;  // the stream is in the ranged form, else in the tagged one
    std::vector<uint8_t> stream;  // deltaPack's: empty where src is empty or too long
    std::unique_ptr<DeltaBuffer> kept;  // deltaPackTo's stream, from its space: null where none
    // Each coding's smallest stream made, for the tool to report: packed at the options'
    // level where AtLevel, else only at the fast level (an estimate: the best level
    // would give less).
    uint64_t programSize;
    uint64_t withBaseSize;
    bool programAtLevel;
    bool withBaseAtLevel;
    // deltaPackTo's: the space gave no buffer, a buffer refused bytes or gave no view;
    // nothing else here is then set.
    bool failed;
};

// Codes the member joined[baseSize..joinedSize) against the old file joined[0..baseSize)
// (the two held as one buffer, as the stream with a base needs them) and keeps the
// smaller coding, the program on a tie. At the best level, both codings are first packed
// at the fast level in the tagged form, and only the one that is clearly smaller there is
// packed at the best level (both where neither is; neither where both are at least the
// member's size, which is then stored): most of the time of a delta is the best level's.
// The best level's parse is written in both forms, tagged and ranged (whose entropy coding
// mostly takes a further tenth or more off), and the stream kept is the smallest of those
// made, whatever their level and form. With options.threads
// for two or more, the fast level's stream with a base is packed on a thread of its own
// while the program is made. The result never depends on the threads. The caller
// compares it with the member packed alone and stored. Memory besides the input: the
// program before packing (about the member's size), the index (at most
// DeltaIndexMaxBytes) and the fast level's tables at once, or packStream's tables, and
// the results.
DeltaPacked deltaPack(const uint8_t* joined, size_t baseSize, size_t joinedSize, const PackOptions& options);

// The same coding, with the program and every stream put in buffers of `space` as they
// are made: the same sizes, coding and stream (in `kept`) as deltaPack gives, whatever the
// space. Memory besides the input and the buffers: the index (at most
// DeltaIndexMaxBytes) and the fast level's tables at once, or packStream's tables, and
// up to 2 MiB of each buffer being written. Throws std::bad_alloc when memory runs out
// (and lets through what the buffers throw).
DeltaPacked deltaPackTo(const uint8_t* joined, size_t baseSize, size_t joinedSize, const PackOptions& options,
                        DeltaSpace& space);
