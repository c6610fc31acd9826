// Decoding speed of the ranged stream in process, next to liblzma's decoder on the same
// data in the same run: each input is packed at the best level in the ranged form and
// with liblzma at preset 6, both are checked to decode back, then each decoder is timed
// decoding the whole stream into memory (the best of several runs).
//
//   ranged_decode_speed FILE|DIR...   (a DIR: its files, each an input, and all of them
//                                      joined as one more)
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pack.h"
#include "unpack.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes xzPack(const Bytes& data)
{
    lzma_mt mt = {};
    mt.threads = std::max(1u, std::thread::hardware_concurrency());
    mt.preset = 6;
    mt.check = LZMA_CHECK_NONE;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&s, &mt) != LZMA_OK) return Bytes();
    Bytes out(lzma_stream_buffer_bound(data.size()));
    s.next_in = data.data();
    s.avail_in = data.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    lzma_ret r;
    do {
        r = lzma_code(&s, LZMA_FINISH);
    } while (r == LZMA_OK);
    out.resize(r == LZMA_STREAM_END ? s.total_out : 0);
    lzma_end(&s);
    return out;
}

bool xzUnpack(const Bytes& stream, Bytes& out)
{
    uint64_t memlimit = UINT64_MAX;
    size_t inPos = 0;
    size_t outPos = 0;
    return lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &inPos, stream.size(), out.data(),
                                     &outPos, out.size()) == LZMA_OK &&
           outPos == out.size();
}

bool rangedUnpack(const Bytes& stream, Bytes& out)
{
    static UnpackRanged ranged;
    UnpackState state;
    unpackBeginRanged(&state, &ranged, out.data(), out.size(), 0, out.size(), UnpackHistory{nullptr, nullptr});
    const UnpackResult r = unpackContinue(&state, stream.data(), stream.size(), true);
    return r.status == UnpackOk && r.count == out.size() && r.consumed == stream.size();
}

// MB/s of output, the best of runs for at least half a second and three runs.
template <typename Decode>
double bestSpeed(const Bytes& stream, Bytes& out, Decode decode)
{
    double best = 1e30;
    double spent = 0;
    for (int run = 0; run < 3 || spent < 0.5; ++run) {
        const Clock::time_point start = Clock::now();
        if (!decode(stream, out)) return 0;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::min(best, seconds);
        spent += seconds;
    }
    return static_cast<double>(out.size()) / best / 1e6;
}

void measure(const std::string& name, const Bytes& data)
{
    PackOptions options;
    options.format = PackFormat::Ranged;
    const Bytes ranged = packStream(data.data(), data.size(), options);
    const Bytes xz = xzPack(data);
    Bytes out(data.size());
    if (!rangedUnpack(ranged, out) || out != data) {
        std::printf("%-24s ranged stream does not decode back\n", name.c_str());
        return;
    }
    Bytes xzOut(data.size());
    if (!xzUnpack(xz, xzOut) || xzOut != data) {
        std::printf("%-24s xz stream does not decode back\n", name.c_str());
        return;
    }
    const double rangedSpeed = bestSpeed(ranged, out, rangedUnpack);
    const double xzSpeed = bestSpeed(xz, xzOut, xzUnpack);
    std::printf("%-24s %12zu  ranged %11zu %7.1f MB/s   xz -6 %11zu %7.1f MB/s   %.2f x\n", name.c_str(),
                data.size(), ranged.size(), rangedSpeed, xz.size(), xzSpeed, rangedSpeed / xzSpeed);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ranged_decode_speed FILE|DIR...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (!std::filesystem::is_directory(path)) {
            measure(path.filename().string(), readFile(path));
            continue;
        }
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        Bytes all;
        for (const std::filesystem::path& file : files) {
            const Bytes data = readFile(file);
            if (data.empty()) continue;
            measure(file.filename().string(), data);
            all.insert(all.end(), data.begin(), data.end());
        }
        measure(path.filename().string() + " (joined)", all);
    }
    return 0;
}
