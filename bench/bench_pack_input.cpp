// Packs one input, made of files or generated, and prints its packed size, the time it
// took and whether it round-trips: for the inputs that a corpus of small files does not
// show (far repeats, long runs, large members) and for measuring peak memory with
// /usr/bin/time -v.
//
//   patch_pack_input [--level=fast|best] [--format=tagged|ranged] [--threads=N] [--repeat-to=BYTES]
//                    [--no-verify] (FILE | --generate=zeros|random|runs:BYTES)...
//   patch_pack_input --each [--level=fast|best] [--format=tagged|ranged] [--threads=N] [--no-verify] FILE...
//
// The files and generated pieces are concatenated in the order given, then repeated until
// the input holds --repeat-to bytes.
// --no-verify skips the round trip, which holds a second copy of the input.
// --each packs every file as a stream of its own, as the packing tool does, and prints the
// totals with the processor time (user + system) spent in the encoder alone: reading the
// files and the round trips are not counted.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pack.h"
#include "unpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool generate(const std::string& spec, Bytes& out)
{
    const size_t colon = spec.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = spec.substr(0, colon);
    const size_t size = std::strtoull(spec.c_str() + colon + 1, nullptr, 10);
    std::mt19937_64 rng(1);
    const size_t end = out.size() + size;
    if (kind == "zeros") {
        out.resize(end, 0);
    } else if (kind == "random") {
        while (out.size() < end) out.push_back(static_cast<uint8_t>(rng() >> 56));
    } else if (kind == "runs") {
        // Runs of a few byte values, 1 to 300 bytes long.
        while (out.size() < end) out.insert(out.end(), 1 + rng() % 300, static_cast<uint8_t>(rng() % 4));
        out.resize(end);
    } else {
        return false;
    }
    return true;
}

// Processor time of the whole process (every thread), in seconds.
double cpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool readFile(const std::string& path, Bytes& out)
{
    // Read to its exact size: a growing buffer would make the peak memory its own.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) return false;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(size));
    in.seekg(0);
    return size == 0 || static_cast<bool>(in.read(reinterpret_cast<char*>(out.data() + at), size));
}

bool roundTrips(const Bytes& packed, const Bytes& input, PackFormat format)
{
    Bytes out(input.size());
    UnpackResult r;
    if (format == PackFormat::Ranged) {
        UnpackState state;
        UnpackRanged ranged;
        unpackBeginRanged(&state, &ranged, out.data(), out.size(), 0, out.size(), UnpackHistory{nullptr, nullptr});
        r = unpackContinue(&state, packed.data(), packed.size(), true);
    } else {
        r = unpackStream(packed.data(), packed.size(), out.data(), out.size());
    }
    return r.status == UnpackOk && r.count == input.size() && r.consumed == packed.size() && out == input;
}

// --each: every file a stream of its own; empty files are skipped (a stream holds at
// least one byte).
int packEach(const std::vector<std::string>& files, const PackOptions& options, bool verify)
{
    uint64_t inputTotal = 0, packedTotal = 0;
    double cpu = 0;
    size_t streams = 0;
    for (const std::string& path : files) {
        Bytes input;
        if (!readFile(path, input)) {
            std::fprintf(stderr, "patch_pack_input: cannot read %s\n", path.c_str());
            return 1;
        }
        if (input.empty()) continue;
        const double t0 = cpuSeconds();
        const Bytes packed = packStream(input.data(), input.size(), options);
        cpu += cpuSeconds() - t0;
        if (verify && !roundTrips(packed, input, options.format)) {
            std::fprintf(stderr, "patch_pack_input: %s does not round-trip\n", path.c_str());
            return 1;
        }
        inputTotal += input.size();
        packedTotal += packed.size();
        ++streams;
    }
    std::printf("streams %zu input %llu packed %llu cpu %.3f\n", streams,
                static_cast<unsigned long long>(inputTotal), static_cast<unsigned long long>(packedTotal), cpu);
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: patch_pack_input [--level=fast|best] [--format=tagged|ranged] [--threads=N] [--repeat-to=BYTES] "
                         "[--no-verify] (FILE | --generate=zeros|random|runs:BYTES)...\n"
                         "       patch_pack_input --each [--level=fast|best] [--format=tagged|ranged] [--threads=N] [--no-verify] FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    PackOptions options;
    size_t repeatTo = 0;
    bool verify = true;
    bool each = false;
    std::vector<std::string> files;
    Bytes input;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--level=fast") {
            options.level = PackLevel::Fast;
        } else if (arg == "--level=best") {
            options.level = PackLevel::Best;
        } else if (arg == "--format=tagged") {
            options.format = PackFormat::Tagged;
        } else if (arg == "--format=ranged") {
            options.format = PackFormat::Ranged;
        } else if (arg.rfind("--threads=", 0) == 0) {
            options.threads = static_cast<unsigned>(std::strtoul(arg.c_str() + 10, nullptr, 10));
        } else if (arg.rfind("--repeat-to=", 0) == 0) {
            repeatTo = std::strtoull(arg.c_str() + 12, nullptr, 10);
        } else if (arg == "--no-verify") {
            verify = false;
        } else if (arg == "--each") {
            each = true;
        } else if (arg.rfind("--generate=", 0) == 0) {
            if (!generate(arg.substr(11), input)) return usage();
        } else if (arg.rfind("--", 0) == 0) {
            return usage();
        } else {
            files.push_back(arg);
            if (!each && !readFile(arg, input)) {
                std::fprintf(stderr, "patch_pack_input: cannot read %s\n", arg.c_str());
                return 1;
            }
        }
    }
    if (each) return input.empty() && !files.empty() && repeatTo == 0 ? packEach(files, options, verify) : usage();
    if (input.empty()) return usage();
    if (repeatTo > input.size()) {
        const size_t period = input.size();
        input.reserve(repeatTo);
        input.resize(repeatTo);
        for (size_t i = period; i < repeatTo; ++i) input[i] = input[i - period];
    }

    const auto t0 = std::chrono::steady_clock::now();
    const Bytes packed = packStream(input.data(), input.size(), options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("input %zu packed %zu seconds %.3f MB/s %.2f", input.size(), packed.size(), seconds,
                static_cast<double>(input.size()) / seconds / 1e6);
    if (verify) {
        const bool ok = roundTrips(packed, input, options.format);
        std::printf(" round-trip %s", ok ? "ok" : "FAILED");
        if (!ok) {
            std::printf("\n");
            return 1;
        }
    }
    std::printf("\n");
    return 0;
}
