#include "packing.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>

#include "cli.h"
#include "files.h"
#include "integrity.h"
#include "large_array.h"
#include "member_rules.h"
#include "stream_decode.h"
#include "unpack.h"

// A mingw-w64 C++ library of the win32 thread model has no threads before GCC 13: the
// jobs then run one after the other, with the same results.
#if defined(__MINGW32__) && !defined(_GLIBCXX_HAS_GTHREADS)
#define MKPATCH_HAVE_THREADS 0
#else
#define MKPATCH_HAVE_THREADS 1
#include <mutex>
#include <thread>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Work shorter than this finishes before a progress line would help.
const uint64_t kAutoProgressThreshold = 1u << 20;
// How often the line is written where stderr is not a terminal (a log keeps every line).
const double kLogInterval = 2.0;
const double kTerminalInterval = 0.2;

std::string duration(double seconds)
{
    const uint64_t s = static_cast<uint64_t>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                 static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    } else {
        snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                 static_cast<unsigned long long>(s % 60));
    }
    return text;
}

uint64_t inputSize(const PackJob& job)
{
    return job.input != nullptr ? job.input->size() : job.bytes.size();
}

// A job's input while it is packed and checked.
struct InputBytes {
    const uint8_t* data;
    size_t size;
};

// Compares a stream's output with the input as it comes, and gives the decoder, for a
// match that reaches past its buffer, the input's own bytes: every byte before those in
// the buffer has been found equal to them.
class InputComparison : public DecodedSink {
public:
    explicit InputComparison(InputBytes input) : input_(input) {}
    bool differs() const { return differs_; }

    bool take(const uint8_t* data, size_t size, std::string*) override
    {
        if (size > input_.size - compared_ || memcmp(data, input_.data + compared_, size) != 0) {
            differs_ = true;
            return false;
        }
        compared_ += size;
        return true;
    }
    bool giveBack(uint64_t position, uint8_t* to, size_t size, std::string*) override
    {
        if (position > compared_ || size > compared_ - position) {
            differs_ = true;
            return false;
        }
        memcpy(to, input_.data + position, size);
        return true;
    }

private:
    InputBytes input_;
    size_t compared_ = 0;
    bool differs_ = false;
};

// Whether the stream decodes to exactly `input`, its end marker in its last byte. It is
// decoded a window of it at a time into a buffer of a few MiB, each piece compared with
// the input as it comes, so that no decoded copy of the whole is held. A read that fails
// is an error of its own (false with *error set).
bool decodesBackTo(InputBytes input, const PackedStream& stream, bool* same, std::string* error)
{
    *same = false;
    InputComparison comparison(input);
    UnpackResult r;
    if (!decodeInPieces(stream, input.size, comparison, &r, error)) return comparison.differs();
    *same = r.status == UnpackOk && r.count == input.size && r.consumed == stream.size;
    return true;
}

// Hands a stream to a temporary file as it is made.
struct ScratchSink : PackSink {
    ScratchFile* file;
    std::string error;

    explicit ScratchSink(ScratchFile* f) : file(f) {}
    bool write(const uint8_t* data, size_t size) override { return file->append(data, size, &error); }
};

// Reads, packs and checks one job; the input is released last.
bool packOne(PackJob* job, PackLevel level, unsigned threads, ProgressLine* line, size_t slot,
             std::string* error)
{
    try {
        // A file is read into memory that may take huge pages (see LargeArray): at a GiB,
        // faulting it in page by page would cost seconds.
        LargeArray<uint8_t> file;
        std::vector<uint8_t> bytes;
        InputBytes data = {nullptr, 0};
        if (job->input != nullptr) {
            file = LargeArray<uint8_t>(static_cast<size_t>(job->input->size()));
            if (!job->input->readAt(0, file.data(), file.size(), error)) {
                *error = job->label + ": " + *error;
                return false;
            }
            data = {file.data(), file.size()};
        } else {
            bytes.swap(job->bytes);
            data = {bytes.data(), bytes.size()};
        }
        if (data.size < MinStreamSize) {
            *error = job->label + " is empty: " EMPTY_STREAM_REASON;
            return false;
        }
        job->size = static_cast<uint32_t>(data.size);
        job->crc = crc32Update(0, data.data, data.size);
        PackOptions options;
        options.level = level;
        options.threads = threads;
        options.progress = line->callback();
        options.progressContext = line->context(slot);
        // The stream as its check reads it back: from memory or from the temporary file.
        PackedStream stream;
        if (job->toScratch) {
            job->scratch.reset(new ScratchFile);
            if (!job->scratch->create(error)) {
                *error = "packing " + job->label + ": " + *error;
                return false;
            }
            ScratchSink sink(job->scratch.get());
            job->packedSize = packStreamTo(data.data, data.size, options, sink);
            if (!sink.error.empty()) {
                *error = "packing " + job->label + ": " + sink.error;
                return false;
            }
            ScratchFile* scratch = job->scratch.get();
            stream.read = [scratch](uint64_t offset, uint8_t* to, size_t size, std::string* e) {
                return scratch->readAt(offset, to, size, e);
            };
        } else {
            job->packed = packStream(data.data, data.size, options);
            job->packedSize = job->packed.size();
            stream.bytes = job->packed.data();
        }
        stream.size = job->packedSize;

        bool same = false;
        if (!decodesBackTo(data, stream, &same, error)) {
            *error = "checking " + job->label + ": " + *error;
            return false;
        }
        if (job->packedSize == 0 || !same) {
            *error = "internal error: the packed form of " + job->label + " does not decode back to it";
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        *error = "out of memory packing " + job->label + " (" + std::to_string(inputSize(*job)) +
                 " bytes; the input is held with its packed form and a few MiB of work)";
        return false;
    }
}

}  // namespace

bool readPackOption(ArgumentReader* reader, const std::string& option, PackSettings* settings,
                    bool* handled, std::string* error)
{
    *handled = true;
    std::string value;
    if (option == "--progress") {
        settings->progress = ProgressMode::Always;
    } else if (option == "-q" || option == "--quiet") {
        settings->progress = ProgressMode::Never;
    } else if (option == "--level") {
        if (!reader->value(option, &value, error)) return false;
        if (!parseLevel(value, &settings->level)) {
            *error = "--level must be fast or best, not '" + value + "'";
            return false;
        }
    } else if (option == "--threads") {
        uint64_t threads = 0;
        if (!reader->value(option, &value, error)) return false;
        if (!parseSize(value, kMaxPackThreads, &threads)) {
            *error = "--threads must be a number from 0 (every core) to " +
                     std::to_string(kMaxPackThreads) + ", not '" + value + "'";
            return false;
        }
        settings->threads = static_cast<unsigned>(threads);
    } else {
        *handled = false;
    }
    return true;
}

struct ProgressLine::State {
#if MKPATCH_HAVE_THREADS
    std::mutex mutex;
#endif
    Clock::time_point start = Clock::now();
    Clock::time_point lastShown;
    bool anyShown = false;
    size_t lastLength = 0;
};

ProgressLine::ProgressLine(ProgressMode mode, uint64_t total, size_t slots)
    : enabled_(false), terminal_(stderrIsTerminal()), total_(total), state_(new State)
{
    if (mode == ProgressMode::Always) enabled_ = true;
    if (mode == ProgressMode::Auto) enabled_ = terminal_ && total >= kAutoProgressThreshold;
    slots_.assign(slots, Slot{this, 0});
}

ProgressLine::~ProgressLine()
{
    if (enabled_ && state_->anyShown && terminal_) {
        fprintf(stderr, "\r%*s\r", static_cast<int>(state_->lastLength), "");
        fflush(stderr);
    }
    delete state_;
}

PackProgress ProgressLine::callback() const { return enabled_ ? &ProgressLine::update : nullptr; }

void* ProgressLine::context(size_t slot) { return &slots_[slot]; }

std::string ProgressLine::text(uint64_t done, uint64_t total, double seconds)
{
    const unsigned percent = total != 0 ? static_cast<unsigned>(done * 100 / total) : 100;
    char line[96];
    int length = snprintf(line, sizeof line, "mkpatch: packing %3u%%", percent);
    if (seconds > 0.5 && done > 0) {
        const double speed = static_cast<double>(done) / seconds;
        length += snprintf(line + length, sizeof line - static_cast<size_t>(length),
                           "  %.1f MB/s  %s left", speed / 1e6,
                           duration(static_cast<double>(total - done) / speed).c_str());
    }
    return line;
}

void ProgressLine::update(size_t done, size_t, void* context)
{
    Slot* slot = static_cast<Slot*>(context);
    ProgressLine* line = slot->line;
#if MKPATCH_HAVE_THREADS
    std::lock_guard<std::mutex> lock(line->state_->mutex);
#endif
    slot->done = done;
    line->report();
}

void ProgressLine::report()
{
    const Clock::time_point now = Clock::now();
    const double sinceLast = std::chrono::duration<double>(now - state_->lastShown).count();
    uint64_t done = 0;
    for (const Slot& s : slots_) done += s.done;
    const bool finished = done >= total_;
    if (state_->anyShown && !finished &&
        sinceLast < (terminal_ ? kTerminalInterval : kLogInterval)) {
        return;
    }
    const std::string line =
        text(done, total_, std::chrono::duration<double>(now - state_->start).count());
    if (terminal_) {
        fprintf(stderr, "\r%-*s", static_cast<int>(state_->lastLength), line.c_str());
    } else {
        fprintf(stderr, "%s\n", line.c_str());
    }
    fflush(stderr);
    state_->lastLength = std::max(state_->lastLength, line.size());
    state_->lastShown = now;
    state_->anyShown = true;
}

bool packJobs(std::vector<PackJob>* jobs, const PackSettings& settings, std::string* error)
{
    std::vector<size_t> order(jobs->size());
    uint64_t total = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
        total += inputSize((*jobs)[i]);
    }
    // The largest first: the long jobs start at once and the short ones fill the gaps.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return inputSize((*jobs)[a]) > inputSize((*jobs)[b]);
    });
    const unsigned threads = packThreads(settings.threads);
    const size_t workers = std::min<size_t>(threads, jobs->size());
    // Side by side, each job has one thread; a job alone, or one larger than all the others
    // together (a patch of one big member), may use them all, the others meanwhile taking
    // turns on one more thread than there are cores for the little time they need.
    auto threadsFor = [&](const PackJob& job) {
        return workers == 1 || inputSize(job) * 2 > total ? threads : 1u;
    };

    ProgressLine line(settings.progress, total, jobs->size());
    std::vector<std::string> errors(jobs->size());
    // Every job runs even after one has failed, so that the failure reported is always the
    // same one, whatever the timing of the threads.
    std::atomic<size_t> next(0);
    auto work = [&]() {
        for (size_t n; (n = next++) < order.size();) {
            const size_t i = order[n];
            packOne(&(*jobs)[i], settings.level, threadsFor((*jobs)[i]), &line, i, &errors[i]);
        }
    };
#if MKPATCH_HAVE_THREADS
    std::vector<std::thread> pool;
    for (size_t w = 1; w < workers; ++w) {
        try {
            pool.emplace_back(work);
        } catch (...) {
            break;  // no more threads to be had: the others share the work
        }
    }
    work();
    for (std::thread& t : pool) t.join();
#else
    work();
#endif
    // The first failure in job order.
    for (const std::string& e : errors) {
        if (!e.empty()) {
            *error = e;
            return false;
        }
    }
    return true;
}
