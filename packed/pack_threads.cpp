#include "pack_threads.h"

#if PACK_HAVE_THREADS

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "pack_best.h"
#include "pack_long_range.h"
#include "ranged_parse.h"

namespace pack_internal {

namespace {

// One of the cores shared with other streams, held for as long as this lives; nothing
// without them.
class CoreHeld {
public:
    explicit CoreHeld(PackCores* cores) : cores_(cores)
    {
        if (cores_) cores_->take();
    }
    ~CoreHeld()
    {
        if (cores_) cores_->give();
    }
    CoreHeld(const CoreHeld&) = delete;
    CoreHeld& operator=(const CoreHeld&) = delete;

private:
    PackCores* cores_;
};

// Work shared among threads: the calling thread and threads - 1 helpers each run
// work(writer) (the calling thread as the writer) until it returns; the first exception
// any of them meets ends the work of all, and is thrown again once they are done.
class SharedWork {
public:
    virtual ~SharedWork() = default;

    void run(unsigned threads)
    {
        std::vector<std::thread> helpers;
        try {
            for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([this] { guarded(false); });
        } catch (...) {
            // Fewer threads than asked for: the work is shared among those there are.
        }
        guarded(true);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : helpers) t.join();
        if (failure_) std::rethrow_exception(failure_);
    }

protected:
    virtual void work(bool writer) = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;  // a failure, or the writer is done: every thread stops taking work
    std::exception_ptr failure_;

private:
    void guarded(bool writer)
    {
        try {
            work(writer);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            stop_ = true;
            changed_.notify_all();
        }
    }
};

// The best level on several threads, for an input of one segment. The blocks go round a
// ring of slots; any thread takes the next piece of work there is: finding the next block
// (one thread at a time, in order, while a slot is free), or parsing the earliest found
// block that nobody parses yet. The calling thread also writes the parsed blocks out in
// order, and is the only one that reports progress.
class BlockPipeline : public SharedWork {
public:
    BlockPipeline(const PackInput& in, unsigned threads, PackCores* cores, CodeOutput& out, ProgressTicker& ticker,
                  bool ranged)
        : src_(in.src), n_(in.n), cores_(cores), out_(out), ticker_(ticker),
          finder_(in.src, in.n, kBestChain, kBestNice, in.reach,
                  ranged ? rangedTreeWindow(in.reach) : TreeFinder::kTreeWindow,
                  ranged ? kRangedTreePrimed : TreeFinder::kTreeWindow),
          slots_(threads + 2), findStart_(in.first)
    {
        finder_.restart(in.first);
        if (ranged) {
            ordered_.reset(new RangedParser(in.src));
            ordered_->restart(in.first);
        }
    }

private:
    enum class Task { None, Find, Parse, Write };

    BlockWork& slot(size_t block) { return slots_[block % slots_.size()]; }

    void work(bool writer) override
    {
        BestParser parser(src_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            size_t block = 0;
            const Task task = next(lock, writer, block);
            if (task == Task::None) return;
            lock.unlock();
            {
                const CoreHeld held(cores_);
                BlockWork& b = slot(block);
                if (task == Task::Find) {
                    findBlock(finder_, n_, findStart_, b.matches);
                } else if (task == Task::Parse) {
                    if (ordered_)
                        ordered_->parseBlock(b.matches, b.codes);
                    else
                        parser.parseBlock(b.matches, b.codes);
                } else {
                    out_.putAll(b.codes);
                    ticker_.at(b.matches.end);
                }
            }
            lock.lock();
            finish(task, block);
            changed_.notify_all();
        }
    }

    // Picks the next task under the lock, waiting while there is none yet. Task::None
    // once the thread is done: all written (for the writer), nothing left to parse (for a
    // helper), or a failure.
    Task next(std::unique_lock<std::mutex>& lock, bool writer, size_t& block)
    {
        for (;;) {
            if (stop_) return Task::None;
            const bool allFound = found_ > 0 && slot(found_ - 1).matches.end >= n_;
            if (writer) {
                if (allFound && written_ == found_) return Task::None;
                if (written_ < found_ && slot(written_).parsed) {
                    block = written_;
                    return Task::Write;
                }
            }
            if (!allFound && !finding_ && found_ < written_ + slots_.size()) {
                finding_ = true;
                block = found_;
                return Task::Find;
            }
            if (parseNext_ < found_ && !parsingOrdered_) {
                parsingOrdered_ = ordered_ != nullptr;
                block = parseNext_++;
                return Task::Parse;
            }
            if (!writer && allFound) return Task::None;
            changed_.wait(lock);
        }
    }

    void finish(Task task, size_t block)
    {
        BlockWork& b = slot(block);
        if (task == Task::Find) {
            b.parsed = false;
            findStart_ = b.matches.end;
            finding_ = false;
            ++found_;
        } else if (task == Task::Parse) {
            b.parsed = true;
            parsingOrdered_ = false;
        } else {
            ++written_;
        }
    }

    const uint8_t* src_;
    size_t n_;
    PackCores* cores_;
    CodeOutput& out_;
    ProgressTicker& ticker_;
    TreeFinder finder_;
    // The ranged form's parser, which takes the blocks one at a time in order: each one's
    // prices follow from the codes of those before.
    std::unique_ptr<RangedParser> ordered_;
    bool parsingOrdered_ = false;
    std::vector<BlockWork> slots_;
    bool finding_ = false;
    size_t findStart_;
    size_t found_ = 0;      // blocks found; block k is in slot k % slots
    size_t parseNext_ = 0;  // the next found block to hand out for parsing
    size_t written_ = 0;    // blocks written out
};

// Either level on several threads, for an input of several segments: each thread packs
// whole segments, the next one there is while fewer than threads + 1 wait to be written,
// into codes kept until the calling thread writes them out in order. Runs of literal codes
// are kept as one code, so that incompressible stretches take little room.
class SegmentPool : public SharedWork {
public:
    SegmentPool(SegmentPackerMaker make, const PackInput& in, unsigned threads, PackCores* cores, CodeOutput& out,
                ProgressTicker& ticker)
        : make_(make), in_(in), cores_(cores), out_(out), ticker_(ticker), master_(in.src, in.n, in.reach),
          segments_((in.n + kSegment - 1) / kSegment - in.first / kSegment), slots_(threads + 1)
    {
    }

private:
    struct Segment {
        std::vector<Code> codes;
        bool packed = false;
    };

    // Progress is counted in steps of this many bytes at least.
    static constexpr size_t kProgressStep = size_t(1) << 16;

    // The k-th segment of those the stream is made of: the first begins at the input's
    // first position, the others at multiples of kSegment.
    size_t segmentStart(size_t k) const { return std::max(in_.first, (in_.first / kSegment + k) * kSegment); }

    bool segmentToTake() const { return taken_ < segments_ && taken_ < written_ + slots_.size(); }

    // With shared cores, a thread holds a packer, and the codes of a segment written out
    // their memory, only while it works: so the threads of all the streams together hold
    // no more than there are cores.
    void work(bool writer) override
    {
        std::unique_ptr<SegmentPacker> segments;
        if (!cores_) segments = make_(in_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stop_) return;
            if (writer && written_ == segments_) return;
            if (writer && written_ < taken_ && slots_[written_ % slots_.size()].packed) {
                Segment& segment = slots_[written_ % slots_.size()];
                lock.unlock();
                {
                    const CoreHeld held(cores_);
                    out_.putAll(segment.codes);
                    ticker_.at(ticker_.origin + processed_.load());
                    if (cores_) std::vector<Code>().swap(segment.codes);
                }
                lock.lock();
                segment.packed = false;
                ++written_;
                changed_.notify_all();
                continue;
            }
            if (segmentToTake()) {
                std::unique_ptr<CoreHeld> held;
                if (cores_) {
                    lock.unlock();
                    held.reset(new CoreHeld(cores_));
                    segments = make_(in_);
                    lock.lock();
                    // Another thread may have taken the last segment meanwhile.
                    if (stop_ || !segmentToTake()) {
                        segments.reset();
                        continue;
                    }
                }
                const size_t k = taken_++;
                const size_t start = segmentStart(k);
                // The long-range table as it stands at the segment's start.
                master_.insertUpTo(start);
                segments->longRange().copyFrom(master_);
                lock.unlock();
                Segment& segment = slots_[k % slots_.size()];
                packSegment(*segments, start, segment.codes, writer);
                if (cores_) segments.reset();
                held.reset();
                lock.lock();
                segment.packed = true;
                changed_.notify_all();
                continue;
            }
            if (!writer && taken_ == segments_) return;
            changed_.wait(lock);
        }
    }

    // Where one segment's codes go: kept in `codes`, with the bytes packed counted for the
    // progress (reported by the writer only).
    class Collector : public CodeSink {
    public:
        Collector(SegmentPool& pool, size_t start, std::vector<Code>& codes, bool writer)
            : pool_(pool), codes_(codes), counted_(start), writer_(writer)
        {
        }

        void put(const Code& c) override
        {
            const bool literal = c.kind == CodeLiteral || c.kind == CodeSingle;
            if (literal && !codes_.empty() && codes_.back().kind == CodeLiteral)
                codes_.back().length += c.length;
            else
                codes_.push_back(literal ? Code{CodeLiteral, c.length, 0} : c);
        }

        void reached(size_t pos) override
        {
            if (pos - counted_ >= kProgressStep) count(pos);
        }

        void count(size_t pos)
        {
            const size_t done = pool_.processed_ += pos - counted_;
            counted_ = pos;
            if (writer_) pool_.ticker_.at(pool_.ticker_.origin + done);
        }

    private:
        SegmentPool& pool_;
        std::vector<Code>& codes_;
        size_t counted_;
        bool writer_;
    };

    void packSegment(SegmentPacker& segments, size_t start, std::vector<Code>& codes, bool writer)
    {
        codes.clear();
        Collector collect(*this, start, codes, writer);
        const size_t end = segmentEnd(start, in_.n);
        segments.pack(start, end, collect);
        collect.count(end);
    }

    SegmentPackerMaker make_;
    PackInput in_;
    PackCores* cores_;
    CodeOutput& out_;
    ProgressTicker& ticker_;
    LongRangeTable master_;  // advanced to the start of each segment as it is handed out
    size_t segments_;
    std::vector<Segment> slots_;  // segment k waits in slot k % slots
    size_t taken_ = 0;            // segments handed out
    size_t written_ = 0;          // segments written out
    std::atomic<size_t> processed_{0};  // input bytes packed, for the progress
};

}  // namespace

void packBlocksShared(const PackInput& in, unsigned threads, PackCores* cores, CodeOutput& out,
                      ProgressTicker& ticker, bool ranged)
{
    BlockPipeline(in, threads, cores, out, ticker, ranged).run(threads);
}

void packSegmentsShared(SegmentPackerMaker make, const PackInput& in, unsigned threads, PackCores* cores,
                        CodeOutput& out, ProgressTicker& ticker)
{
    SegmentPool(make, in, threads, cores, out, ticker).run(threads);
}

}  // namespace pack_internal

#endif
