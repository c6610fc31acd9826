#include "packing/pack_jobs.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "integrity.h"
#include "large_array.h"
#include "member_rules.h"
#include "packing/progress_line.h"
#include "packing/stream_check.h"
#include "packing/threads.h"

namespace {

uint64_t inputSize(const PackJob& job)
{
    return job.input != nullptr ? job.input->size() : job.bytes.size();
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
        line->finished(slot, data.size);
        return true;
    } catch (const std::bad_alloc&) {
        *error = "out of memory packing " + job->label + " (" + std::to_string(inputSize(*job)) +
                 " bytes; the input is held with its packed form and a few MiB of work)";
        return false;
    }
}

}  // namespace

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

    ProgressLine line(settings.progress, total, jobs->size(), settings.level);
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
