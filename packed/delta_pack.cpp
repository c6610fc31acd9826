#include "delta_pack.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "delta_apply.h"
#include "large_array.h"
#include "pack_internal.h"

#if PACK_HAVE_THREADS
#include <future>
#endif

static_assert(DeltaProgramReach >= kPackNearReach, "the encoder can keep a program's matches within its reach");

namespace {

using pack_internal::commonLength;

// ---------------------------------------------------------------------------------------
// The index of the old file: for sampled positions, a hash of the kIndexKey bytes there,
// each bucket holding the latest kIndexWays positions of its hash (newest first, stored
// plus one so that zeroed memory is an empty bucket).

const size_t kIndexKey = 8;
const size_t kIndexWays = 4;
const size_t kIndexMaxEntries = DeltaIndexMaxBytes / sizeof(uint32_t);
static_assert(DeltaIndexDenseSize * 2 == kIndexMaxEntries, "a dense index has two entries per position");

// How far one search compares a candidate. Longer agreements are found by searching on
// from where this one stops; the cap keeps the search at any position bounded, so that
// data which agrees with many places of the old file costs no more than any other.
const size_t kSearchCap = 1024;

inline uint64_t keyAt(const uint8_t* p)
{
    uint64_t x;
    memcpy(&x, p, 8);
    return x * 0x9E3779B97F4A7C15ull;
}

class OldIndex {
public:
    OldIndex(const uint8_t* old, size_t oldSize) : old_(old), oldSize_(oldSize)
    {
        if (oldSize < kIndexKey) return;
        const size_t samplesMax = kIndexMaxEntries / 2;
        step_ = oldSize <= samplesMax ? 1 : (oldSize + samplesMax - 1) / samplesMax;
        const size_t samples = oldSize / step_ + 1;
        bits_ = 1;
        while ((size_t(1) << bits_) * kIndexWays < 2 * samples && (size_t(2) << bits_) * kIndexWays <= kIndexMaxEntries) {
            ++bits_;
        }
        table_ = LargeArray<uint32_t>((size_t(1) << bits_) * kIndexWays);
        // The buckets lie all over a table far larger than the caches: each is fetched
        // a few positions before it is written.
        const size_t last = oldSize - kIndexKey;
        for (size_t i = 0; i <= last; i += step_) {
            if (last - i >= kPrefetchAhead * step_) prefetch(old + i + kPrefetchAhead * step_);
            uint32_t* bucket = &table_[bucketOf(old + i)];
            static_assert(kIndexWays == 4, "a bucket shifts by hand");
            bucket[3] = bucket[2];
            bucket[2] = bucket[1];
            bucket[1] = bucket[0];
            bucket[0] = static_cast<uint32_t>(i + 1);
        }
    }

    // Fetches the bucket of the key at p (kIndexKey bytes there) into the cache.
    void prefetch(const uint8_t* p) const
    {
#if defined(__GNUC__) || defined(__clang__)
        if (table_.size() != 0) __builtin_prefetch(&table_[bucketOf(p)]);
#else
        (void)p;
#endif
    }

    // The longest agreement (up to kSearchCap) of src[at..] with an indexed old position;
    // 0 when there is none.
    size_t longest(const uint8_t* src, size_t srcSize, size_t at, size_t& from) const
    {
        if (table_.size() == 0 || srcSize - at < kIndexKey) return 0;
        const uint32_t* bucket = &table_[bucketOf(src + at)];
        size_t best = 0;
        for (size_t w = 0; w < kIndexWays && bucket[w] != 0; ++w) {
            const size_t candidate = bucket[w] - 1;
            const size_t limit = std::min({kSearchCap, oldSize_ - candidate, srcSize - at});
            const size_t length = commonLength(old_ + candidate, src + at, limit);
            if (length > best) {
                best = length;
                from = candidate;
            }
        }
        return best;
    }

private:
    static constexpr size_t kPrefetchAhead = 16;

    size_t bucketOf(const uint8_t* p) const { return static_cast<size_t>(keyAt(p) >> (64 - bits_)) * kIndexWays; }

    const uint8_t* old_;
    size_t oldSize_;
    size_t step_ = 1;
    unsigned bits_ = 1;
    LargeArray<uint32_t> table_;
};

// ---------------------------------------------------------------------------------------
// The program's records, written one behind: a record that turns out to give no bytes
// (a new match that begins exactly where the last record ended) passes its seek on to the
// record before it, since the applier refuses empty records. The bytes go to a sink a
// piece at a time, whatever the length of a record (one may span the whole member).
//
// A record whose copy is shorter than kShortestCopy is folded into the one before it, its
// bytes becoming that record's extra bytes: in new code, a few bytes that happen to
// agree with some other place of the old file (a common instruction sequence) are not
// worth a head and two seeks there and back. Measured on releases of executables and
// DLLs, x86 and x64: the packed program 0.7 to 4 % smaller than with every such copy kept
// (best from 16 to 24).
const size_t kShortestCopy = 20;

// The worth of a stretch copied with differences: kCopyWorth * agreements less
// kDisagreeCost * its length, that is 3 for each byte that agrees and -2 for each that
// does not. A copied byte that disagrees costs about what an extra byte does, one that
// agrees next to nothing: a stretch pays where 2 in 5 of its bytes agree. Measured on the
// same releases as kShortestCopy: 0.2 to 2 % smaller than where agreements must
// outnumber disagreements, except on the smallest (+0.1 %).
const int64_t kCopyWorth = 5;
const int64_t kDisagreeCost = 2;

// Thrown through the program's encoder when its sink refuses bytes.
struct ProgramRefused {};

const size_t kProgramPiece = size_t(1) << 20;

struct Record {
    size_t newFrom;  // the copy's first new byte; the extra bytes follow the copy
    size_t oldFrom;
    size_t copy;
    size_t extra;
    int64_t seek;
};

class ProgramWriter {
public:
    ProgramWriter(const uint8_t* old, const uint8_t* src, PackSink& sink) : old_(old), src_(src), sink_(sink)
    {
        out_.reserve(2 * kProgramPiece);
    }

    // Returns false when the record is empty and had nothing before it to take its seek.
    bool add(const Record& r)
    {
        if (r.copy == 0 && r.extra == 0) {
            if (!held_) return false;
            last_.seek += r.seek;
            return true;
        }
        if (held_ && r.copy < kShortestCopy) {
            // The old position still ends where r would have left it.
            last_.extra += r.copy + r.extra;
            last_.seek += static_cast<int64_t>(r.copy) + r.seek;
            return true;
        }
        flush();
        last_ = r;
        held_ = true;
        return true;
    }

    void finish()
    {
        if (held_) last_.seek = 0;  // the last record's seek leads nowhere
        flush();
        handOn();
    }

    uint64_t written() const { return written_; }

private:
    void handOn()
    {
        if (!out_.empty() && !sink_.write(out_.data(), out_.size())) throw ProgramRefused();
        written_ += out_.size();
        out_.clear();
    }

    void number(uint64_t v)
    {
        while (v >= 0x80) {
            out_.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<uint8_t>(v));
    }

    void flush()
    {
        if (!held_) return;
        const Record& r = last_;
        if (out_.size() >= kProgramPiece) handOn();
        number(r.copy);
        number(r.extra);
        number(r.seek < 0 ? (uint64_t(-(r.seek + 1)) << 1) | 1 : uint64_t(r.seek) << 1);
        for (size_t i = 0; i < r.copy;) {
            if (out_.size() >= kProgramPiece) handOn();
            for (const size_t end = std::min(r.copy, i + kProgramPiece); i < end; ++i) {
                out_.push_back(static_cast<uint8_t>(src_[r.newFrom + i] - old_[r.oldFrom + i]));
            }
        }
        const uint8_t* extra = src_ + r.newFrom + r.copy;
        for (size_t i = 0; i < r.extra;) {
            if (out_.size() >= kProgramPiece) handOn();
            const size_t take = std::min(r.extra - i, kProgramPiece);
            out_.insert(out_.end(), extra + i, extra + i + take);
            i += take;
        }
        held_ = false;
    }

    const uint8_t* old_;
    const uint8_t* src_;
    PackSink& sink_;
    std::vector<uint8_t> out_;  // the bytes not handed on yet
    uint64_t written_ = 0;
    Record last_ = {};
    bool held_ = false;
};

// Where the stretch between two alignments is cut: how far the last one (from lastScan in
// the new file, lastPos in the old) carries forward, and how far the new one (from scan,
// pos; `hasNew` unless the new file has ended) carries backward, each as the prefix of the
// highest worth (kCopyWorth), and where the two overlap, the split that keeps the most
// agreements.
void splitBetween(const uint8_t* src, const uint8_t* old, int64_t oldEnd, int64_t lastScan, int64_t lastPos,
                  int64_t scan, int64_t pos, bool hasNew, int64_t* forwardOut, int64_t* backwardOut)
{
    int64_t forward = 0;
    {
        int64_t score = 0, best = 0;
        for (int64_t i = 0; lastScan + i < scan && lastPos + i < oldEnd;) {
            if (src[lastScan + i] == old[lastPos + i]) ++score;
            ++i;
            if (score * kCopyWorth - i * kDisagreeCost > best * kCopyWorth - forward * kDisagreeCost) {
                best = score;
                forward = i;
            }
        }
    }
    int64_t backward = 0;
    if (hasNew) {
        int64_t score = 0, best = 0;
        for (int64_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
            if (src[scan - i] == old[pos - i]) ++score;
            if (score * kCopyWorth - i * kDisagreeCost > best * kCopyWorth - backward * kDisagreeCost) {
                best = score;
                backward = i;
            }
        }
    }
    if (lastScan + forward > scan - backward) {
        const int64_t overlap = (lastScan + forward) - (scan - backward);
        int64_t score = 0, best = 0, split = 0;
        for (int64_t i = 0; i < overlap; ++i) {
            if (src[lastScan + forward - overlap + i] == old[lastPos + forward - overlap + i]) ++score;
            if (src[scan - backward + i] == old[pos - backward + i]) --score;
            if (score > best) {
                best = score;
                split = i + 1;
            }
        }
        forward += split - overlap;
        backward -= split;
    }
    *forwardOut = forward;
    *backwardOut = backward;
}

// deltaProgramTo's work; throws ProgramRefused.
uint64_t writeProgram(const uint8_t* old, size_t oldSize, const uint8_t* src, size_t srcSize, PackSink& sink)
{
    if (srcSize == 0 || srcSize > kPackLargestInput || oldSize > kPackLargestInput) return 0;
    const OldIndex index(old, oldSize);
    ProgramWriter writer(old, src, sink);

    // Signed positions throughout: an old position and the offset between the two files
    // may lie on either side.
    const int64_t n = static_cast<int64_t>(srcSize);
    const int64_t oldEnd = static_cast<int64_t>(oldSize);
    auto agrees = [&](int64_t newAt, int64_t oldAt) {
        return oldAt >= 0 && oldAt < oldEnd && src[newAt] == old[oldAt];
    };

    // The stretch since the last record (from lastScan in the new file, lastPos in the old
    // one) is copied with differences as far as it agrees well enough with the old file;
    // a new record starts where an exact match of another alignment beats the current one
    // by more than a few bytes.
    int64_t scan = 0, length = 0, pos = 0;
    int64_t lastScan = 0, lastPos = 0, lastOffset = 0;
    while (scan < n) {
        int64_t oldScore = 0;  // bytes of [scan, scan + length) that agree at lastOffset
        int64_t scored = scan += length;
        for (; scan < n; ++scan) {
            if (n - scan >= 16 + int64_t(kIndexKey)) index.prefetch(src + scan + 16);
            size_t from = 0;
            length = static_cast<int64_t>(index.longest(src, srcSize, static_cast<size_t>(scan), from));
            if (length > 0) pos = static_cast<int64_t>(from);
            for (; scored < scan + length; ++scored) {
                if (agrees(scored, scored + lastOffset)) ++oldScore;
            }
            if ((length == oldScore && length != 0) || length > oldScore + 8) break;
            if (agrees(scan, scan + lastOffset)) --oldScore;
        }
        if (length == oldScore && scan != n) continue;

        int64_t forward = 0, backward = 0;
        splitBetween(src, old, oldEnd, lastScan, lastPos, scan, pos, scan < n, &forward, &backward);

        Record r;
        r.newFrom = static_cast<size_t>(lastScan);
        r.oldFrom = static_cast<size_t>(lastPos);
        r.copy = static_cast<size_t>(forward);
        r.extra = static_cast<size_t>((scan - backward) - (lastScan + forward));
        r.seek = (pos - backward) - (lastPos + forward);
        if (writer.add(r)) {
            lastScan = scan - backward;
            lastPos = pos - backward;
        }
        lastOffset = pos - scan;
    }
    writer.finish();
    return writer.written();
}

}  // namespace

uint64_t deltaProgramTo(const uint8_t* old, size_t oldSize, const uint8_t* src, size_t srcSize, PackSink& sink)
{
    try {
        return writeProgram(old, oldSize, src, srcSize, sink);
    } catch (const ProgramRefused&) {
        return 0;
    }
}

namespace {

// Buffers that hold what deltaPack makes in memory.
class MemoryBuffer : public DeltaBuffer {
public:
    explicit MemoryBuffer(size_t expected = 0) { bytes.reserve(expected); }
    bool write(const uint8_t* data, size_t size) override
    {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    uint64_t size() const override { return bytes.size(); }
    const uint8_t* view() override { return bytes.data(); }

    std::vector<uint8_t> bytes;
};

class MemorySpace : public DeltaSpace {
public:
    std::unique_ptr<DeltaBuffer> make() override { return std::unique_ptr<DeltaBuffer>(new MemoryBuffer); }
};

}  // namespace

std::vector<uint8_t> deltaProgram(const uint8_t* old, size_t oldSize, const uint8_t* src, size_t srcSize)
{
    // Room for the usual program up front: no copy as it grows.
    MemoryBuffer program(srcSize <= kPackLargestInput ? srcSize + srcSize / 64 + 64 : 0);
    deltaProgramTo(old, oldSize, src, srcSize, program);
    return std::move(program.bytes);
}

namespace {

// The options for the program's stream: no match reaches farther back than deltaDecode keeps.
PackOptions withinProgramReach(const PackOptions& options)
{
    PackOptions limited = options;
    limited.reach = DeltaProgramReach;
    return limited;
}

std::vector<uint8_t> packProgramBytes(const std::vector<uint8_t>& program, const PackOptions& options)
{
    if (program.empty()) return {};
    return packStream(program.data(), program.size(), withinProgramReach(options));
}

// Which codings the best level packs, from both packed at the fast level. The best level
// shortens the stream with a base more than the program (measured on releases of
// executables, script bundles and game archives: to 0.46-0.85 of the fast level's size
// against 0.82-0.96), so the program is taken alone only where it is well ahead at the
// fast level, and the stream with a base where it is ahead at all by a margin; in between
// either may win, and both are packed. An old file within the best level's near search
// (kPackNearReach) is seen whole by the best level and only through the long-range table
// by the fast one, whose stream with a base is then no guide (text with words put in all
// through: twice the best level's size): there the program is never taken alone.
const double kProgramSurelySmaller = 0.7;    // the program below this share of the other
const double kWithBaseSurelySmaller = 0.97;  // the stream with a base at most this share

// deltaPackTo's work ends at once when its space gives no buffer, a buffer refuses bytes
// or the program cannot be viewed.
struct SpaceFailed {};

// A stream or the program made in a buffer of the caller's space; none while null.
struct Made {
    std::unique_ptr<DeltaBuffer> buffer;
    bool ranged = false;  // the stream is in the ranged form

    bool empty() const { return !buffer || buffer->size() == 0; }
    uint64_t size() const { return buffer ? buffer->size() : 0; }
};

bool better(const Made& candidate, const Made& kept)
{
    return !candidate.empty() && (kept.empty() || candidate.size() < kept.size());
}

std::unique_ptr<DeltaBuffer> fresh(DeltaSpace& space)
{
    std::unique_ptr<DeltaBuffer> buffer = space.make();
    if (!buffer) throw SpaceFailed();
    return buffer;
}

// Hands a stream on to a buffer, and remembers whether the buffer refused it.
class Forward : public PackSink {
public:
    explicit Forward(DeltaBuffer& to) : to_(to) {}
    bool write(const uint8_t* data, size_t size) override
    {
        refused = !to_.write(data, size);
        return !refused;
    }
    bool refused = false;

private:
    DeltaBuffer& to_;
};

// Fills `buffer` with what write(sink) hands the sink.
template <class Write>
Made fill(std::unique_ptr<DeltaBuffer> buffer, Write write)
{
    Forward sink(*buffer);
    write(sink);
    if (sink.refused) throw SpaceFailed();
    Made made;
    made.buffer = std::move(buffer);
    return made;
}

// Both forms of a stream from one parse, write(tagged, ranged) handing each to its sink,
// in buffers of their own: the smaller is kept, the tagged one on a tie (it decodes
// faster).
template <class Write>
Made smallerForm(DeltaSpace& space, Write write)
{
    Made tagged, ranged;
    tagged.buffer = fresh(space);
    ranged.buffer = fresh(space);
    ranged.ranged = true;
    Forward taggedSink(*tagged.buffer), rangedSink(*ranged.buffer);
    write(taggedSink, rangedSink);
    if (taggedSink.refused || rangedSink.refused) throw SpaceFailed();
    return better(ranged, tagged) ? std::move(ranged) : std::move(tagged);
}

Made withBaseIn(std::unique_ptr<DeltaBuffer> buffer, const uint8_t* joined, size_t baseSize, size_t joinedSize,
                const PackOptions& options)
{
    return fill(std::move(buffer),
                [&](PackSink& sink) { packStreamWithBaseTo(joined, baseSize, joinedSize, options, sink); });
}

// The stream with a base in the smaller of its two forms.
Made withBaseSmallerForm(DeltaSpace& space, const uint8_t* joined, size_t baseSize, size_t joinedSize,
                         const PackOptions& options)
{
    return smallerForm(space, [&](PackSink& tagged, PackSink& ranged) {
        packStreamWithBaseBothTo(joined, baseSize, joinedSize, options, tagged, ranged);
    });
}

Made programIn(DeltaSpace& space, const uint8_t* old, size_t oldSize, const uint8_t* src, size_t srcSize)
{
    return fill(fresh(space), [&](PackSink& sink) { deltaProgramTo(old, oldSize, src, srcSize, sink); });
}

// The program to pack, read back whole from its buffer; null where there is none.
const uint8_t* programView(const Made& raw)
{
    if (raw.empty() || raw.size() > kPackLargestInput) return nullptr;
    const uint8_t* program = raw.buffer->view();
    if (program == nullptr) throw SpaceFailed();
    return program;
}

// The program packed in the tagged form.
Made packProgramTagged(DeltaSpace& space, const Made& raw, const PackOptions& options)
{
    const uint8_t* program = programView(raw);
    if (program == nullptr) return Made();
    const size_t size = static_cast<size_t>(raw.size());
    const PackOptions limited = withinProgramReach(options);
    return fill(fresh(space), [&](PackSink& sink) { packStreamTo(program, size, limited, sink); });
}

// The program packed in the smaller of its two forms.
Made programSmallerForm(DeltaSpace& space, const Made& raw, const PackOptions& options)
{
    const uint8_t* program = programView(raw);
    if (program == nullptr) return Made();
    const size_t size = static_cast<size_t>(raw.size());
    const PackOptions limited = withinProgramReach(options);
    return smallerForm(space, [&](PackSink& tagged, PackSink& ranged) {
        packStreamWithBaseBothTo(program, 0, size, limited, tagged, ranged);
    });
}

// deltaPackTo's work; throws SpaceFailed.
DeltaPacked packInSpace(const uint8_t* joined, size_t baseSize, size_t joinedSize, const PackOptions& options,
                        DeltaSpace& space)
{
    DeltaPacked result = {};
    const uint8_t* old = joined;
    const uint8_t* src = joined + baseSize;
    const size_t srcSize = joinedSize - baseSize;

    PackOptions estimate = options;
    estimate.level = PackLevel::Fast;
    estimate.progress = nullptr;
    Made withBase, raw, program;
#if PACK_HAVE_THREADS
    // With a second thread, the stream with a base is packed beside the transform.
    if (packThreads(options.threads) >= 2) {
        estimate.threads = 1;
        std::unique_ptr<DeltaBuffer> asideBuffer = fresh(space);
        std::future<Made> aside = std::async(std::launch::async, [&] {
            return withBaseIn(std::move(asideBuffer), joined, baseSize, joinedSize, estimate);
        });
        raw = programIn(space, old, baseSize, src, srcSize);
        program = packProgramTagged(space, raw, estimate);
        withBase = aside.get();
    } else
#endif
    {
        // The stream with a base first: its tables are gone before the program is made.
        withBase = withBaseIn(fresh(space), joined, baseSize, joinedSize, estimate);
        raw = programIn(space, old, baseSize, src, srcSize);
        program = packProgramTagged(space, raw, estimate);
    }

    // Where neither coding at the fast level comes below the member's own size (a file
    // made anew, of bytes that do not compress), the member is stored, whatever the best
    // level would take off.
    const bool incompressible = (program.empty() || program.size() >= srcSize) &&
                                (withBase.empty() || withBase.size() >= srcSize);
    bool programAtLevel = options.level == PackLevel::Fast, withBaseAtLevel = programAtLevel;
    if (!programAtLevel && !incompressible) {
        const double p = static_cast<double>(program.size()), b = static_cast<double>(withBase.size());
        const bool programOnly = !program.empty() &&
                                 (withBase.empty() || (p < kProgramSurelySmaller * b && baseSize > kPackNearReach));
        const bool withBaseOnly = !withBase.empty() && (program.empty() || b <= kWithBaseSurelySmaller * p);
        if (!withBaseOnly) {
            Made made = programSmallerForm(space, raw, options);
            if (better(made, program)) program = std::move(made);
            programAtLevel = true;
        }
        raw = Made();
        if (!programOnly) {
            Made made = withBaseSmallerForm(space, joined, baseSize, joinedSize, options);
            if (better(made, withBase)) withBase = std::move(made);
            withBaseAtLevel = true;
        }
    }
    result.programSize = program.size();
    result.withBaseSize = withBase.size();
    result.programAtLevel = programAtLevel;
    result.withBaseAtLevel = withBaseAtLevel;
    if (better(withBase, program)) {
        result.coding = DeltaCoding::WithBase;
        result.ranged = withBase.ranged;
        result.kept = std::move(withBase.buffer);
    } else {
        result.coding = DeltaCoding::Program;
        result.ranged = program.ranged;
        result.kept = std::move(program.buffer);
    }
    if (result.kept && result.kept->size() == 0) result.kept.reset();
    return result;
}

}  // namespace

std::vector<uint8_t> deltaPackProgram(const uint8_t* old, size_t oldSize, const uint8_t* src, size_t srcSize,
                                      const PackOptions& options)
{
    return packProgramBytes(deltaProgram(old, oldSize, src, srcSize), options);
}

DeltaPacked deltaPackTo(const uint8_t* joined, size_t baseSize, size_t joinedSize, const PackOptions& options,
                        DeltaSpace& space)
{
    try {
        return packInSpace(joined, baseSize, joinedSize, options, space);
    } catch (const SpaceFailed&) {
        DeltaPacked failed = {};
        failed.failed = true;
        return failed;
    }
}

DeltaPacked deltaPack(const uint8_t* joined, size_t baseSize, size_t joinedSize, const PackOptions& options)
{
    MemorySpace space;
    DeltaPacked result = deltaPackTo(joined, baseSize, joinedSize, options, space);
    if (result.kept) result.stream = std::move(static_cast<MemoryBuffer&>(*result.kept).bytes);
    result.kept.reset();
    return result;
}
