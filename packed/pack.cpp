// The encoder's interface and its dispatch: which level, and how its work is shared among
// threads. The parts live beside it: pack_internal.h (codes, costs, the interface between
// a level and its threads), pack_writer (bits and codes), pack_long_range.h (repeats from
// any distance back), pack_fast (the fast level), pack_best (the best level), pack_threads
// (the schedulers), ranged_writer (the ranged form's coder).
#include "pack.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "pack_best.h"
#include "pack_fast.h"
#include "pack_internal.h"
#include "pack_threads.h"
#include "pack_writer.h"
#include "ranged_parse.h"
#include "ranged_writer.h"

#if PACK_HAVE_THREADS
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

using namespace pack_internal;

namespace {

// Every segment in turn on the calling thread.
void packSegmentsAlone(SegmentPackerMaker make, const PackInput& in, CodeOutput& out, ProgressTicker& ticker)
{
    class Direct : public CodeSink {
    public:
        Direct(CodeOutput& out, ProgressTicker& ticker) : out_(out), ticker_(ticker) {}
        void put(const Code& c) override { out_.put(c); }
        void reached(size_t pos) override { ticker_.at(pos); }

    private:
        CodeOutput& out_;
        ProgressTicker& ticker_;
    };

    const std::unique_ptr<SegmentPacker> segments = make(in);
    Direct direct(out, ticker);
    for (size_t start = in.first; start < in.n; start = segmentEnd(start, in.n)) {
        segments->pack(start, segmentEnd(start, in.n), direct);
    }
}

// Packs the input segment by segment, the segments shared among the threads past one
// segment. Below that the best level shares out its blocks instead, and the fast level
// works alone. The best level parses for the tagged form, or with the ranged form's own
// prices (`ranged`).
void packLevel(PackLevel level, bool ranged, const PackInput& in, unsigned threads, PackCores* cores,
               CodeOutput& out,
               ProgressTicker& ticker)
{
    const SegmentPackerMaker make =
        level == PackLevel::Best ? (ranged ? makeRangedBestSegments : makeBestSegments) : makeFastSegments;
    threads = packThreads(threads);
#if PACK_HAVE_THREADS
    if (level == PackLevel::Best && ranged && threads >= 2 && segmentEnd(in.first, in.n) < in.n) {
        // The ranged parse takes its blocks in order: each segment's packer runs its finder
        // beside it, two threads to a segment.
        if (threads >= 4)
            packSegmentsShared(makeRangedBestSegmentsAhead, in, threads / 2, cores, out, ticker);
        else
            packSegmentsAlone(makeRangedBestSegmentsAhead, in, out, ticker);
    } else if (threads >= 2 && segmentEnd(in.first, in.n) < in.n)
        packSegmentsShared(make, in, threads, cores, out, ticker);
    else if (level == PackLevel::Best && threads >= 2 && in.n - in.first >= kBlock)
        packBlocksShared(in, threads, cores, out, ticker, ranged);
    else
#else
    (void)cores;
#endif
        packSegmentsAlone(make, in, out, ticker);
    out.finish();
}

}  // namespace

#if PACK_HAVE_THREADS
struct PackCores::State {
    std::mutex mutex;
    std::condition_variable freed;
    unsigned free;
};

PackCores::PackCores(unsigned cores) : state_(new State)
{
    state_->free = std::max(1u, cores);
}

void PackCores::take()
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->freed.wait(lock, [this] { return state_->free > 0; });
    --state_->free;
}

void PackCores::give()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->free;
    }
    state_->freed.notify_one();
}
#else
struct PackCores::State {};

PackCores::PackCores(unsigned) {}
void PackCores::take() {}
void PackCores::give() {}
#endif

PackCores::~PackCores() = default;

unsigned packThreads(unsigned requested)
{
#if PACK_HAVE_THREADS
    if (requested == 0) requested = std::max(1u, std::thread::hardware_concurrency());
    return requested;
#else
    (void)requested;
    return 1;
#endif
}

namespace {

// Whether a stream can be made of src[baseSize..srcSize) with src[0..baseSize) as its base.
bool packable(const uint8_t* src, size_t baseSize, size_t srcSize)
{
    return src != nullptr && baseSize < srcSize && srcSize <= kPackLargestInput;
}

// Packs src[baseSize..srcSize) (packable) with src[0..baseSize) as the stream's base,
// handing the codes of one parse to `out`, an emitter of one form or BothForms (whose
// parse is the tagged form's).
void packCodes(const uint8_t* src, size_t baseSize, size_t srcSize, const PackOptions& options, CodeOutput& out)
{
    const size_t total = srcSize - baseSize;
    ProgressTicker ticker = {options.progress, options.progressContext, total, baseSize};
    ticker.at(baseSize);

    const size_t reach = options.reach == 0 ? 0 : std::max(options.reach, kPackNearReach);
    const PackInput in = {src, baseSize == 0 ? 1 : baseSize, srcSize, reach};
    packLevel(options.level, options.format == PackFormat::Ranged, in, options.threads, options.cores, out, ticker);
    if (options.progress) options.progress(total, total, options.progressContext);
}

// The codes of one parse written in both forms at once.
class BothForms : public CodeOutput {
public:
    BothForms(const uint8_t* src, size_t baseSize, StreamWriter& tagged, StreamWriter& ranged)
        : tagged_(src, baseSize, tagged), ranged_(src, baseSize, ranged)
    {
    }
    void put(const Code& c) override
    {
        tagged_.put(c);
        ranged_.put(c);
    }
    void finish() override
    {
        tagged_.finish();
        ranged_.finish();
    }

private:
    CodeEmitter tagged_;
    RangedEmitter ranged_;
};

// The progress of two runs over the same input reported as one: the first run's done
// counts half, the second's the other half.
struct HalvedProgress {
    PackProgress fn;
    void* context;
    bool second;
    static void report(size_t done, size_t total, void* context)
    {
        const HalvedProgress& h = *static_cast<const HalvedProgress*>(context);
        h.fn(h.second ? total - (total - done) / 2 : done / 2, total, h.context);
    }
};

// The stream in the options' form into `w`, the emitter of that form handed to the level
// itself; false for an input that no stream can be made of.
bool packInto(const uint8_t* src, size_t baseSize, size_t srcSize, const PackOptions& options, StreamWriter& w)
{
    if (!packable(src, baseSize, srcSize)) return false;
    if (options.format == PackFormat::Ranged) {
        RangedEmitter out(src, baseSize, w);
        packCodes(src, baseSize, srcSize, options, out);
    } else {
        CodeEmitter out(src, baseSize, w);
        packCodes(src, baseSize, srcSize, options, out);
    }
    return true;
}

}  // namespace

std::vector<uint8_t> packStream(const uint8_t* src, size_t srcSize, const PackOptions& options)
{
    StreamWriter w;
    // Room for the worst case (every byte a literal) up front: no copy as the stream grows,
    // and pages that are never written take no memory.
    if (srcSize <= kPackLargestInput) w.out.reserve(srcSize + srcSize / 8 + 16);
    if (!packInto(src, 0, srcSize, options, w)) return {};
    return std::move(w.out);
}

std::vector<uint8_t> packStreamWithBase(const uint8_t* joined, size_t baseSize, size_t joinedSize,
                                        const PackOptions& options)
{
    StreamWriter w;
    if (joinedSize <= kPackLargestInput && baseSize < joinedSize) {
        const size_t n = joinedSize - baseSize;
        w.out.reserve(n + n / 8 + 16);
    }
    if (!packInto(joined, baseSize, joinedSize, options, w)) return {};
    return std::move(w.out);
}

uint64_t packStreamWithBaseTo(const uint8_t* joined, size_t baseSize, size_t joinedSize, const PackOptions& options,
                              PackSink& sink)
{
    StreamWriter w;
    w.sink = &sink;
    w.out.reserve(kSinkPiece + 64);
    try {
        if (!packInto(joined, baseSize, joinedSize, options, w)) return 0;
        w.handOn();
    } catch (const SinkRefused&) {
        return 0;
    }
    return w.handedOn;
}

bool packStreamWithBaseBothTo(const uint8_t* joined, size_t baseSize, size_t joinedSize, const PackOptions& options,
                              PackSink& tagged, PackSink& ranged)
{
    StreamWriter t, r;
    t.sink = &tagged;
    r.sink = &ranged;
    t.out.reserve(kSinkPiece + 64);
    r.out.reserve(kSinkPiece + 64);
    try {
        if (!packable(joined, baseSize, joinedSize)) return false;
        if (options.level == PackLevel::Best) {
            // Each form its own parse: the progress of the two runs as one.
            HalvedProgress halves = {options.progress, options.progressContext, false};
            PackOptions each = options;
            if (options.progress) {
                each.progress = HalvedProgress::report;
                each.progressContext = &halves;
            }
            each.format = PackFormat::Tagged;
            CodeEmitter taggedOut(joined, baseSize, t);
            packCodes(joined, baseSize, joinedSize, each, taggedOut);
            halves.second = true;
            each.format = PackFormat::Ranged;
            RangedEmitter rangedOut(joined, baseSize, r);
            packCodes(joined, baseSize, joinedSize, each, rangedOut);
        } else {
            BothForms out(joined, baseSize, t, r);
            packCodes(joined, baseSize, joinedSize, options, out);
        }
        t.handOn();
        r.handOn();
    } catch (const SinkRefused&) {
        return false;
    }
    return true;
}

uint64_t packStreamTo(const uint8_t* src, size_t srcSize, const PackOptions& options, PackSink& sink)
{
    return packStreamWithBaseTo(src, 0, srcSize, options, sink);
}

std::vector<uint8_t> packStream(const uint8_t* src, size_t srcSize, PackLevel level, PackProgress progress,
                                void* progressContext)
{
    PackOptions options;
    options.level = level;
    options.progress = progress;
    options.progressContext = progressContext;
    return packStream(src, srcSize, options);
}
