// Encoder of the packed stream (see unpack.h for the format). Used by the host tools
// only; the patch itself never compresses anything.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

enum class PackLevel {
    Fast,  // hash chains with lazy matching
    Best,  // shortest-path parse over the exact bit costs of every code
};

// The largest input a stream is made of, 4 GiB - 1 bytes: the container records sizes in
// 32 bits. The encoder keeps positions in 32 bits, all ones meaning none, which the last
// position of such an input (4 GiB - 2) stays below. Every check of an input's or a
// stream's unpacked size against the limit names this constant.
const uint64_t kPackLargestInput = 0xFFFFFFFFu;

// Called now and then during long work with how many input bytes are done: first with 0,
// then in ascending order, last with done == total. Always called on the thread that
// called packStream, never from two threads at once for one stream; it must not call
// packStream for the same stream.
typedef void (*PackProgress)(size_t done, size_t total, void* context);

// The stream's form. The fast level writes the same parse either way; the best level
// parses for each form by that form's own costs (for the ranged form, the prices of its
// adaptive model as the parse goes), and its finder's trees reach 8 MiB back for the
// ranged form, 1 MiB for the tagged one.
enum class PackFormat {
    Tagged,  // the packed stream of unpack.h: control bits in tag bytes, whole data bytes
    Ranged,  // adaptive binary range coding (ranged_model.h), decoded through
             // unpackBeginRanged: smaller, slower to decode
};

// Cores that streams packed at the same time, each on threads of its own, share: each
// stream may then have as many threads as there are cores (PackOptions::threads) while
// no more than `cores` of all their threads pack at once, so that the threads of the
// streams still packing take up the cores of those done. take() waits for a free core,
// give() hands it back; where the C++ library has no threads, both do nothing.
class PackCores {
public:
    explicit PackCores(unsigned cores);
    ~PackCores();
    PackCores(const PackCores&) = delete;
    PackCores& operator=(const PackCores&) = delete;

    void take();
    void give();

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct PackOptions {
    PackLevel level = PackLevel::Best;
    PackFormat format = PackFormat::Tagged;
    // Threads that may work on this one stream: 0 for as many as the machine has cores,
    // 1 for the calling thread alone. The result never depends on it. Past 8 MiB, at
    // either level, each thread packs parts of 8 MiB of its own. Below that the best level
    // shares a stream of more than one block (32 KiB): one thread finds the matches of the
    // blocks ahead while the others parse the blocks found; the fast level uses one thread.
    // A caller that packs several streams at once gives each 1, or each every core with
    // one PackCores that they share.
    unsigned threads = 0;
    // Shared with the other streams packed at the same time, or null: the threads of a
    // stream of more than one block pack only while they hold one of its cores.
    PackCores* cores = nullptr;
    PackProgress progress = nullptr;
    void* progressContext = nullptr;
    // The farthest back a match may reach, for a decoder that keeps only that much of
    // the output: 0 for any distance, else at least kPackNearReach (a smaller value is
    // taken as kPackNearReach). Only the long-range repeats beyond the near search are
    // given up.
    size_t reach = 0;
};

// How far back the near search of either level reaches at most.
const size_t kPackNearReach = size_t(1) << 20;

// How many threads a request of `requested` stands for: as many as the machine has cores
// for 0, and 1 where the C++ library has no threads.
unsigned packThreads(unsigned requested);

// Packs src[0..srcSize) into one packed stream that obeys every rule of a valid stream
// and decodes (unpackStream) back to exactly those bytes. The result depends only on the
// input and the level: not on the number of threads, the machine or the progress
// callback.
// An empty input cannot be expressed in the format: the result is then empty, which is
// never a valid stream, so callers test for it. Inputs longer than kPackLargestInput
// give an empty result too. Running out of memory throws std::bad_alloc.
// Speed and memory, besides the result: both levels find repeats of 32 bytes or more at
// any distance back (through a table of sampled fingerprints of at most 16 MiB; a repeat
// is found from its first sampled position, on average 16 bytes in), and all others
// through their own search: Fast within 128 KiB, at 5 to 20 MB/s on one core with about
// 20 MB of tables; Best within 1 MiB, at 2 to 5 MB/s on one core (nearly twice that on
// two) with about 30 MB of tables; Best in the ranged form within 8 MiB, at 1.5 to 4 MB/s
// on one core (about twice that on two) with up to 90 MB of tables. Past 8 MiB of input, each further thread takes about
// 20 MB more at the fast level and up to 100 MB more at the best, besides the input and
// the result. Fast reports progress about every
// 64 KiB of input, Best about every 32 KiB.
std::vector<uint8_t> packStream(const uint8_t* src, size_t srcSize, const PackOptions& options);

// As above with the given level, on as many threads as the machine has cores.
std::vector<uint8_t> packStream(const uint8_t* src, size_t srcSize, PackLevel level,
                                PackProgress progress = nullptr, void* progressContext = nullptr);

// Where packStreamTo puts a stream: write takes the next `size` bytes of it (pieces of
// about a MiB, in order) and returns false to stop the packing. Called on the thread that
// called packStreamTo, never from two threads at once.
class PackSink {
public:
    virtual bool write(const uint8_t* data, size_t size) = 0;

protected:
    ~PackSink() = default;
};

// The same stream as packStream, handed to `sink` as it is made instead of held whole:
// memory then holds about a MiB of it. Returns the stream's length, or 0 where packStream
// gives an empty result or the sink stopped the packing (after which the sink may hold a
// part of a stream).
uint64_t packStreamTo(const uint8_t* src, size_t srcSize, const PackOptions& options, PackSink& sink);

// The stream with a base (unpackBeginAfter): joined[0..baseSize) is a file the decoder
// already has, joined[baseSize..joinedSize) the member. Packs the member as packStream
// packs joined whole would from position baseSize on, as one more segment that starts
// there from a fresh coder state, with no byte output as it stands: its matches reach
// back into the base at any distance through the long-range table, and through the near
// search as far as that reaches. The stream decodes, started at count baseSize with the
// base as its history, to exactly the member. Empty for an empty member, and for a joined
// input longer than kPackLargestInput. With baseSize 0, the same as packStream.
std::vector<uint8_t> packStreamWithBase(const uint8_t* joined, size_t baseSize, size_t joinedSize,
                                        const PackOptions& options);

// The same stream as packStreamWithBase, handed to `sink` as it is made, as packStreamTo
// hands on its stream; the same result.
uint64_t packStreamWithBaseTo(const uint8_t* joined, size_t baseSize, size_t joinedSize, const PackOptions& options,
                              PackSink& sink);

// Both forms of that stream (options.format is not looked at): the tagged stream handed
// to `tagged` and the ranged one to `ranged`, each as packStreamWithBaseTo would make it
// in that form, for a caller that keeps the smaller. The fast level makes both from one
// parse; the best level parses twice, one form after the other, its progress counting
// each run as half. Returns false where packStreamWithBaseTo gives 0 (an empty or too
// long input, or a sink that stopped).
bool packStreamWithBaseBothTo(const uint8_t* joined, size_t baseSize, size_t joinedSize, const PackOptions& options,
                              PackSink& tagged, PackSink& ranged);
