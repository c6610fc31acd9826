#include "packing/pack_jobs.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <new>

#include <string.h>

#include "delta_pack.h"
#include "exe_filter.h"
#include "integrity.h"
#include "large_array.h"
#include "member_rules.h"
#include "pe_headers.h"
#include "packing/delta_choice.h"
#include "packing/progress_line.h"
#include "packing/stream_check.h"
#include "packing/threads.h"

namespace {

// The container's name for a delta's coding.
uint32_t memberCodingOf(const DeltaPacked& delta)
{
    if (delta.coding == DeltaCoding::Program) return delta.ranged ? CodingDeltaProgramRanged : CodingDeltaProgram;
    return delta.ranged ? CodingDeltaWithBaseRanged : CodingDeltaWithBase;
}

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

// The delta coder's buffers: the program and every stream it makes go to temporary files
// of their own as they are made, and the program is mapped back to be packed, so that
// none of them, each up to about the member's size, is held in the tool's memory.
class ScratchSpace : public DeltaSpace {
public:
    std::unique_ptr<DeltaBuffer> make() override
    {
        errors_.emplace_back();
        std::unique_ptr<Buffer> buffer(new Buffer(&errors_.back()));
        if (!buffer->file->create(&errors_.back())) return nullptr;
        return std::unique_ptr<DeltaBuffer>(buffer.release());
    }

    // The file of a buffer this space made.
    static std::unique_ptr<ScratchFile> fileOf(std::unique_ptr<DeltaBuffer> kept)
    {
        return std::move(static_cast<Buffer&>(*kept).file);
    }

    // Why the coding stopped: the first failure of a buffer.
    std::string error() const
    {
        for (const std::string& e : errors_) {
            if (!e.empty()) return e;
        }
        return "internal error: the delta coder stopped";
    }

private:
    class Buffer : public DeltaBuffer {
    public:
        // Each buffer has its own slot for its error: the stream of the fast level may be
        // written on a thread of its own.
        explicit Buffer(std::string* error) : error_(error) {}
        bool write(const uint8_t* data, size_t size) override { return file->append(data, size, error_); }
        uint64_t size() const override { return file->size(); }
        const uint8_t* view() override
        {
            bool noRoom = false;
            const uint8_t* bytes = file->view(&noRoom, error_);
            // No room to map the program: as if there were no memory for it.
            if (!bytes && noRoom) throw std::bad_alloc();
            return bytes;
        }

        std::unique_ptr<ScratchFile> file{new ScratchFile};

    private:
        std::string* error_;
    };

    std::deque<std::string> errors_;  // one per buffer, made on the calling thread only
};

// A stream held in memory, put in the job's temporary file in place of the one there.
bool scratchHolding(PackJob* job, const uint8_t* data, size_t size, std::string* error)
{
    job->scratch.reset(new ScratchFile);
    if (!job->scratch->create(error) || !job->scratch->append(data, size, error)) {
        *error = "writing " + job->label + ": " + *error;
        return false;
    }
    job->packedSize = size;
    return true;
}

// Reads a job's input; one with an old file joined behind it in one buffer (old file,
// then member), as the delta coder takes them. *data and *old point into `buffer`.
bool readInput(PackJob* job, LargeArray<uint8_t>* buffer, InputBytes* data, InputBytes* old,
               std::string* error)
{
    const uint64_t size = job->input->size();
    uint64_t oldSize = 0;
    if (job->base != nullptr) {
        oldSize = job->base->size();
        if (oldSize == 0) {
            job->noDelta = "the old file is empty";
        } else if (oldSize > kPackLargestInput - size) {
            job->noDelta = "the old file and the member together pass 4 GiB - 1 bytes";
        }
        if (!job->noDelta.empty()) oldSize = 0;
    }
    // Without room for both (a 32-bit tool, a big game), the member is packed alone.
    try {
        *buffer = LargeArray<uint8_t>(static_cast<size_t>(oldSize + size));
    } catch (const std::bad_alloc&) {
        if (oldSize == 0) throw;
        job->noDelta = "no memory for the old file and the member together";
        oldSize = 0;
        *buffer = LargeArray<uint8_t>(static_cast<size_t>(size));
    }
    if (oldSize > 0 && !job->base->readAt(0, buffer->data(), static_cast<size_t>(oldSize), error)) {
        *error = job->label + ": the old file: " + *error;
        return false;
    }
    if (!job->input->readAt(0, buffer->data() + oldSize, static_cast<size_t>(size), error)) {
        *error = job->label + ": " + *error;
        return false;
    }
    *data = {buffer->data() + oldSize, static_cast<size_t>(size)};
    *old = {oldSize > 0 ? buffer->data() : nullptr, static_cast<size_t>(oldSize)};
    return true;
}

std::unique_ptr<ScratchFile> newScratch(PackJob* job, std::string* error)
{
    std::unique_ptr<ScratchFile> file(new ScratchFile);
    if (!file->create(error)) {
        *error = "packing " + job->label + ": " + *error;
        return nullptr;
    }
    return file;
}

// Whether the bytes are a Windows executable or DLL of x86 or x64 code, whose calls and
// jumps the executable filter makes alike.
bool isX86Module(InputBytes data)
{
    struct Bytes {
        InputBytes data;
    } bytes = {data};
    const ReadAtFunction readAt = [](void* context, uint64_t offset, void* to, uint32_t size) -> int {
        const InputBytes& d = static_cast<Bytes*>(context)->data;
        if (offset > d.size || size > d.size - offset) return 0;
        memcpy(to, d.data + offset, size);
        return 1;
    };
    PeHeaders headers;
    return readPeHeaders(data.size, readAt, &bytes, &headers) == PeOk &&
           (headers.machine == PeMachineX86 || headers.machine == PeMachineX64);
}

void filterInPlace(uint8_t* data, size_t size, bool undo)
{
    for (size_t at = 0; at < size; at += ExeFilterBlock) {
        const size_t block = std::min(ExeFilterBlock, size - at);
        if (undo) {
            exeFilterDecode(data + at, block, at);
        } else {
            exeFilterEncode(data + at, block, at);
        }
    }
}

// The member packed alone at the best level: the tagged and the ranged stream from one
// parse, and for an executable also the ranged stream of its bytes filtered. The ranged
// forms decode several times slower, so one is kept only when it is at least about 1 %
// smaller than the tagged. Each stream goes to a temporary file as it is made; the one kept
// becomes the job's (its coding in job->coding). The input is filtered in place for its
// packing and restored after.
bool packAloneBest(PackJob* job, InputBytes data, const PackOptions& options, std::string* error)
{
    std::unique_ptr<ScratchFile> tagged = newScratch(job, error);
    std::unique_ptr<ScratchFile> ranged = tagged ? newScratch(job, error) : nullptr;
    if (!ranged) return false;
    ScratchSink taggedSink(tagged.get());
    ScratchSink rangedSink(ranged.get());
    const bool packed = packStreamWithBaseBothTo(data.data, 0, data.size, options, taggedSink, rangedSink);
    const std::string& failed = !taggedSink.error.empty() ? taggedSink.error : rangedSink.error;
    if (!failed.empty()) {
        *error = "packing " + job->label + ": " + failed;
        return false;
    }
    if (!packed) {
        *error = "internal error: " + job->label + " did not pack";
        return false;
    }
    std::unique_ptr<ScratchFile> bestRanged = std::move(ranged);
    uint32_t rangedCoding = CodingPackedRanged;
    if (isX86Module(data)) {
        std::unique_ptr<ScratchFile> filtered = newScratch(job, error);
        if (!filtered) return false;
        uint8_t* bytes = const_cast<uint8_t*>(data.data);
        PackOptions filteredOptions = options;
        filteredOptions.format = PackFormat::Ranged;
        filteredOptions.progress = nullptr;
        ScratchSink sink(filtered.get());
        filterInPlace(bytes, data.size, false);
        const uint64_t size = packStreamTo(bytes, data.size, filteredOptions, sink);
        filterInPlace(bytes, data.size, true);
        if (!sink.error.empty()) {
            *error = "packing " + job->label + ": " + sink.error;
            return false;
        }
        if (size > 0 && size < bestRanged->size()) {
            bestRanged = std::move(filtered);
            rangedCoding = CodingPackedRangedFiltered;
        }
    }
    if (bestRanged->size() * 100 <= tagged->size() * 99) {
        job->scratch = std::move(bestRanged);
        job->coding = rangedCoding;
    } else {
        job->scratch = std::move(tagged);
        job->coding = CodingPacked;
    }
    job->packedSize = job->scratch->size();
    return true;
}

// The job packed alone: both forms at the best level for a member that may be ranged,
// else the tagged stream, to a temporary file or to memory. *stream is how its check
// reads it back.
bool packAlone(PackJob* job, InputBytes data, PackLevel level, const PackOptions& options, PackedStream* stream,
               std::string* error)
{
    if (job->mayRange && level == PackLevel::Best) {
        if (!packAloneBest(job, data, options, error)) return false;
        *stream = streamInFile(*job->scratch);
    } else if (job->toScratch) {
        job->scratch = newScratch(job, error);
        if (!job->scratch) return false;
        ScratchSink sink(job->scratch.get());
        job->packedSize = packStreamTo(data.data, data.size, options, sink);
        if (!sink.error.empty()) {
            *error = "packing " + job->label + ": " + sink.error;
            return false;
        }
        *stream = streamInFile(*job->scratch);
        job->coding = CodingPacked;
    } else {
        job->packed = packStream(data.data, data.size, options);
        job->packedSize = job->packed.size();
        stream->bytes = job->packed.data();
        job->coding = CodingPacked;
    }
    stream->size = job->packedSize;
    job->aloneSize = job->packedSize;
    if (job->packedSize == 0) {
        *error = "internal error: " + job->label + " did not pack";
        return false;
    }
    return true;
}

// The delta against the old file, made beside the stream alone, into `space`'s files.
// readInput leaves out an old file that would make the pair longer than any stream's
// input, so every pair here may be coded as a stream with a base.
bool packDelta(PackJob* job, InputBytes data, InputBytes old, const PackOptions& options, ScratchSpace& space,
               DeltaPacked* delta, std::string* error)
{
    static_assert(DeltaWithBaseLargestTotal >= kPackLargestInput, "every old file read may be a stream's base");
    PackOptions deltaOptions = options;
    deltaOptions.progress = nullptr;
    try {
        *delta = deltaPackTo(old.data, old.size, old.size + data.size, deltaOptions, space);
    } catch (const std::bad_alloc&) {
        *delta = DeltaPacked();
        job->noDelta = "no memory for the delta coder's tables or program";
    }
    if (delta->failed) {
        *error = "coding " + job->label + " against its old file: " + space.error();
        return false;
    }
    job->deltaSize = delta->kept ? delta->kept->size() : 0;
    job->deltaCoding = memberCodingOf(*delta);
    if (job->deltaSize == 0 && job->noDelta.empty()) job->noDelta = "the delta coder gave nothing";
    return true;
}

// The coding kept (chooseCoding), made the job's and decoded back by the member decoder,
// as the setup library will decode it.
bool keepChosen(PackJob* job, InputBytes data, InputBytes old, const PackedStream& alone, DeltaPacked& delta,
                std::string* error)
{
    CodingSizes sizes;
    sizes.memberSize = data.size;
    sizes.aloneSize = job->aloneSize;
    sizes.mayStore = job->mayStore;
    sizes.deltaSize = job->deltaSize;
    sizes.keepWhole = job->keepWhole;
    const CodingChoice choice = chooseCoding(sizes);
    job->whyWhole = choice.whyWhole;
    if (choice.kept == KeptCoding::Stored) job->coding = CodingStored;
    if (choice.kept == KeptCoding::Delta) job->coding = job->deltaCoding;

    bool same = false;
    if (job->coding == CodingStored) {
        // The bytes as they are: nothing to decode back.
        if (!scratchHolding(job, data.data, data.size, error)) return false;
        same = true;
    } else if (codingIsDelta(job->coding)) {
        // The delta's own temporary file becomes the job's, read back for the check.
        job->scratch = ScratchSpace::fileOf(std::move(delta.kept));
        job->packedSize = job->deltaSize;
        const PackedStream deltaStream = streamInFile(*job->scratch);
        if (!codingDecodesBackTo(data, old, job->coding, deltaStream, &same, error)) {
            *error = "checking the delta of " + job->label + ": " + *error;
            return false;
        }
    } else if (!codingDecodesBackTo(data, old, job->coding, alone, &same, error)) {
        *error = "checking " + job->label + ": " + *error;
        return false;
    }
    if (!same) {
        *error = "internal error: the " + std::string(memberCodingName(job->coding)) + " form of " + job->label +
                 " does not decode back to it";
        return false;
    }
    return true;
}

std::string outOfMemoryPacking(const PackJob& job)
{
    return "out of memory packing " + job.label + " (" + std::to_string(inputSize(job)) + " bytes" +
           (job.base ? " with its old file of " + std::to_string(job.base->size()) + " bytes" : "") +
           "; the input is held with its packed form and a few MiB of work" +
           (job.base ? ", and the delta coder's tables of up to " + std::to_string(DeltaIndexMaxBytes >> 20) + " MiB"
                     : "") +
           ")";
}

// Reads, packs and checks one job; the input is released last. The progress line counts
// the packing alone in `slot` and a delta's coding in `deltaSlot`.
bool packOne(PackJob* job, PackLevel level, unsigned threads, PackCores* cores, ProgressLine* line, size_t slot,
             size_t deltaSlot, std::string* error)
{
    try {
        // A file is read into memory that may take huge pages (see LargeArray): at a GiB,
        // faulting it in page by page would cost seconds.
        LargeArray<uint8_t> file;
        std::vector<uint8_t> bytes;
        InputBytes data = {nullptr, 0};
        InputBytes old = {nullptr, 0};
        if (job->input != nullptr) {
            if (!readInput(job, &file, &data, &old, error)) return false;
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
        if (old.data) {
            job->baseSize = static_cast<uint32_t>(old.size);
            job->baseCrc = crc32Update(0, old.data, old.size);
        }
        PackOptions options;
        options.level = level;
        options.threads = threads;
        options.cores = cores;
        options.progress = line->callback();
        options.progressContext = line->context(slot);
        PackedStream stream;
        if (!packAlone(job, data, level, options, &stream, error)) return false;
        ScratchSpace space;  // outlives the delta, whose stream is in one of its files
        DeltaPacked delta = DeltaPacked();
        if (old.data && !packDelta(job, data, old, options, space, &delta, error)) return false;
        if (job->base != nullptr) line->finished(deltaSlot, data.size);
        if (!keepChosen(job, data, old, stream, delta, error)) return false;
        line->finished(slot, data.size);
        return true;
    } catch (const std::bad_alloc&) {
        *error = outOfMemoryPacking(*job);
        return false;
    }
}

}  // namespace

bool packJobs(std::vector<PackJob>* jobs, const PackSettings& settings, std::string* error)
{
    std::vector<size_t> order(jobs->size());
    uint64_t total = 0;
    bool anyBase = false;
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
        total += inputSize((*jobs)[i]);
        anyBase = anyBase || (*jobs)[i].base != nullptr;
    }
    // A delta's coding is counted as much work as the member's packing: it codes the
    // member twice, on tables of the old file's size.
    uint64_t effort = total;
    for (const PackJob& job : *jobs) {
        if (job.base != nullptr) effort += inputSize(job);
    }
    // The largest first: the long jobs start at once and the short ones fill the gaps.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return inputSize((*jobs)[a]) > inputSize((*jobs)[b]);
    });
    const unsigned threads = packThreads(settings.threads);
    const size_t workers = anyBase ? 1 : std::min<size_t>(threads, jobs->size());
    // Side by side, the jobs share the cores: each may use every thread, and no more of
    // their threads pack at once than there are cores, so that the cores of a job done go
    // to the jobs still packing, and several large members keep every core busy to the
    // end. A job alone has them all to itself.
    PackCores cores(threads);
    PackCores* const shared = workers > 1 ? &cores : nullptr;

    ProgressLine line(settings.progress, effort, 2 * jobs->size(), settings.level);
    std::vector<std::string> errors(jobs->size());
    // Every job runs even after one has failed, so that the failure reported is always the
    // same one, whatever the timing of the threads.
    std::atomic<size_t> next(0);
    auto work = [&]() {
        for (size_t n; (n = next++) < order.size();) {
            const size_t i = order[n];
            packOne(&(*jobs)[i], settings.level, threads, shared, &line, i, jobs->size() + i, &errors[i]);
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
