// Throughput of the packed-stream codec on a corpus of real files, next to zlib on the
// same files in the same run: decoding (as this build compiles the decoder, as the
// Windows modules compile it, and at -Os alone) against inflate and memcpy, packing
// against deflate at levels 6 and 9. Every stream is checked to round-trip before anything is
// timed.
//
//   patch_bench [--corpus=DIR] [Google Benchmark flags]
//
// DIR defaults to $PATCH_BENCH_CORPUS, else to the shared corpus next to the source tree.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pack.h"
#include "unpack.h"

// The same decoder compiled as the Windows modules compile it, and at -Os alone.
UnpackResult unpackStreamAsShipped(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstCapacity);
// The same signature as unpackStream lets the checks and the timed loops take any of the three
// decoders through one function pointer.
UnpackResult unpackStreamAtOs(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstCapacity);

namespace {

using UnpackFunction = UnpackResult (*)(const uint8_t*, size_t, uint8_t*, size_t);

using Bytes = std::vector<uint8_t>;

// Filled in two steps: loadCorpus sets the name and data, then prepare derives the three packed
// forms from the data. The benchmarks only read it.
struct CorpusFile {
    std::string name;
    Bytes data;
    Bytes fast;   // packed, fast level
    Bytes best;   // packed, best level
    Bytes zlib9;  // zlib stream, level 9
};

// Shared by all benchmarks and complete before the first one runs. CorpusBytes is the sum of the
// unpacked sizes and the base of every throughput figure; LargestFile sizes the output buffers
// that are reused from file to file.
std::vector<CorpusFile> Corpus;
size_t CorpusBytes = 0;
size_t LargestFile = 0;

// Takes only the regular files directly in dir, without descending. A directory that cannot be
// opened gives an empty range through ec instead of an exception, so it ends in the same false as
// one with no usable file.
bool loadCorpus(const std::string& dir)
{
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_regular_file(ec)) paths.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting makes every run visit the files in the
    // same sequence.
    std::sort(paths.begin(), paths.end());
    for (const std::filesystem::path& path : paths) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        CorpusFile f;
        f.name = path.filename().string();
        f.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (f.data.empty()) continue;
        // Both totals must be taken before the move below, which leaves f.data without its
        // contents.
        CorpusBytes += f.data.size();
        LargestFile = std::max(LargestFile, f.data.size());
        Corpus.push_back(std::move(f));
    }
    return !Corpus.empty();
}

// Runs the stream through each decoder build. The output buffer is new each time, so bytes left by
// one decoder cannot make the next one pass, and the consumed count must reach the stream's end,
// not just yield the right data.
bool roundTrips(const Bytes& stream, const Bytes& data)
{
    for (UnpackFunction unpack : {unpackStream, unpackStreamAsShipped, unpackStreamAtOs}) {
        Bytes out(data.size());
        const UnpackResult r = unpack(stream.data(), stream.size(), out.data(), out.size());
        if (r.status != UnpackOk || r.count != data.size() || r.consumed != stream.size() || out != data) return false;
    }
    return true;
}

bool prepare()
{
    for (CorpusFile& f : Corpus) {
        f.fast = packStream(f.data.data(), f.data.size(), PackLevel::Fast);
        f.best = packStream(f.data.data(), f.data.size(), PackLevel::Best);
        // compress2 reads size as the room available and overwrites it with the length produced,
        // so the buffer starts at the worst case and is cut to the real length afterwards.
        uLongf size = compressBound(static_cast<uLong>(f.data.size()));
        f.zlib9.resize(size);
        if (compress2(f.zlib9.data(), &size, f.data.data(), static_cast<uLong>(f.data.size()), 9) != Z_OK)
            return false;
        f.zlib9.resize(size);
        if (!roundTrips(f.fast, f.data) || !roundTrips(f.best, f.data)) {
            std::fprintf(stderr, "patch_bench: %s does not round-trip\n", f.name.c_str());
            return false;
        }
    }
    return true;
}

// The library wants the total over all iterations: 10 passes over a 3,000,000-byte corpus report
// 30,000,000 bytes.
void setBytes(benchmark::State& state, size_t perIteration)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(perIteration));
}

void unpackCorpus(benchmark::State& state, bool best, UnpackFunction unpack)
{
    // Allocated once outside the timed loop, so that the figure holds decoding and not allocation.
    Bytes out(LargestFile);
    for (auto _ : state) {
        for (const CorpusFile& f : Corpus) {
            const Bytes& s = best ? f.best : f.fast;
            // The capacity passed is the file's own size, not that of the larger shared buffer.
            UnpackResult r = unpack(s.data(), s.size(), out.data(), f.data.size());
            // Without these two the compiler could treat the result and the written bytes as
            // unused and drop work that is being timed.
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        }
    }
    setBytes(state, CorpusBytes);
}

void inflateCorpus(benchmark::State& state)
{
    Bytes out(LargestFile);
    for (auto _ : state) {
        for (const CorpusFile& f : Corpus) {
            // Reset for every file, because uncompress replaces it with the length it produced.
            uLongf size = static_cast<uLongf>(out.size());
            int rc = uncompress(out.data(), &size, f.zlib9.data(), static_cast<uLong>(f.zlib9.size()));
            benchmark::DoNotOptimize(rc);
            benchmark::ClobberMemory();
        }
    }
    // Counts unpacked bytes, not zlib's input, so the rate compares directly with the other
    // decoders and memcpy.
    setBytes(state, CorpusBytes);
}

void memcpyCorpus(benchmark::State& state)
{
    Bytes out(LargestFile);
    for (auto _ : state) {
        for (const CorpusFile& f : Corpus) {
            std::memcpy(out.data(), f.data.data(), f.data.size());
            benchmark::ClobberMemory();
        }
    }
    setBytes(state, CorpusBytes);
}

void packCorpus(benchmark::State& state, PackLevel level)
{
    size_t packed = 0;
    for (auto _ : state) {
        // Restarted on each pass, so the counter reports the packed size of one pass however many
        // iterations run.
        packed = 0;
        for (const CorpusFile& f : Corpus) packed += packStream(f.data.data(), f.data.size(), level).size();
    }
    setBytes(state, CorpusBytes);
    state.counters["packed_bytes"] = static_cast<double>(packed);
    state.counters["input_bytes"] = static_cast<double>(CorpusBytes);
}

void deflateCorpus(benchmark::State& state, int zlibLevel)
{
    // The bound grows with the input size, so room for the largest file is enough for all the
    // others.
    Bytes out(compressBound(static_cast<uLong>(LargestFile)));
    size_t packed = 0;
    for (auto _ : state) {
        packed = 0;
        for (const CorpusFile& f : Corpus) {
            uLongf size = static_cast<uLongf>(out.size());
            compress2(out.data(), &size, f.data.data(), static_cast<uLong>(f.data.size()), zlibLevel);
            packed += size;
        }
    }
    setBytes(state, CorpusBytes);
    state.counters["packed_bytes"] = static_cast<double>(packed);
    state.counters["input_bytes"] = static_cast<double>(CorpusBytes);
}

// The environment variable wins whenever it is set, even to an empty string; --corpus in main
// overrides both.
std::string defaultCorpus()
{
    if (const char* env = std::getenv("PATCH_BENCH_CORPUS")) return env;
    return PATCH_DEFAULT_CORPUS;
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before the loop below: it removes the library's own flags from argv and lowers
    // argc, so whatever is left is either ours or an error.
    benchmark::Initialize(&argc, argv);
    std::string corpus = defaultCorpus();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--corpus=", 0) == 0) {
            // Skips the 9 characters of the prefix: "--corpus=/tmp/x" leaves "/tmp/x". If the flag
            // is repeated, the last one counts.
            corpus = arg.substr(9);
        } else if (arg == "--help" || arg == "-h") {
            std::printf("usage: patch_bench [--corpus=DIR] [benchmark flags]\n"
                        "DIR defaults to $PATCH_BENCH_CORPUS, else %s\n", PATCH_DEFAULT_CORPUS);
            return 0;
        } else {
            std::fprintf(stderr, "patch_bench: unknown argument %s (try --help)\n", arg.c_str());
            return 2;
        }
    }
    if (!loadCorpus(corpus)) {
        std::fprintf(stderr, "patch_bench: no readable files in %s\n", corpus.c_str());
        return 1;
    }
    // Packs and checks everything before any benchmark is registered, so a stream that fails to
    // round-trip ends the run with no figures printed.
    if (!prepare()) return 1;

    // The arguments after the function are stored and passed to it behind the state on each run.
    benchmark::RegisterBenchmark("unpack/fast_streams", unpackCorpus, false, unpackStream);
    benchmark::RegisterBenchmark("unpack/best_streams", unpackCorpus, true, unpackStream);
    // This and the next decode the same best-level streams as the entry above, so the three differ
    // only in how the decoder was compiled.
    benchmark::RegisterBenchmark("unpack_as_shipped/best_streams", unpackCorpus, true, unpackStreamAsShipped);
    benchmark::RegisterBenchmark("unpack_at_Os/best_streams", unpackCorpus, true, unpackStreamAtOs);
    benchmark::RegisterBenchmark("zlib_inflate/level9_streams", inflateCorpus);
    benchmark::RegisterBenchmark("memcpy", memcpyCorpus);
    // CPU time of the whole process: the best level's finder runs on a thread of its own.
    benchmark::RegisterBenchmark("pack/fast", packCorpus, PackLevel::Fast)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime();
    // Seconds per run: one run is figure enough.
    benchmark::RegisterBenchmark("pack/best", packCorpus, PackLevel::Best)
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(1);
    // compress2 works on the calling thread alone, so the default CPU time already covers it.
    benchmark::RegisterBenchmark("zlib_deflate/6", deflateCorpus, 6)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("zlib_deflate/9", deflateCorpus, 9)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
