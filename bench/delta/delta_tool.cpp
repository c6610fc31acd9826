// Builds the delta of one new file against its old version as the packing tool does
// (deltaPack), packs the file alone, and decodes both back, timing each: the figures that
// bench/delta/delta_bench.py sets beside the other delta tools'. With --both, also packs
// each coding on its own at the level, to show what deltaPack's choice gave up (in the
// tagged form, or with --ranged in the ranged one).
//
//   delta_tool OLD NEW [-o PREFIX] [--fast] [--threads N] [--both [--ranged]]
//
// Prints one line of JSON: sizes in bytes, times in seconds (wall; *_cpu_s: processor
// time of all threads). With -o, writes PREFIX.delta and PREFIX.alone, and with --both
// PREFIX.program and PREFIX.base. Exit code 0, 1 when a coding does not decode back to
// NEW, 2 on a usage or file error.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "delta_apply.h"
#include "delta_pack.h"
#include "pack.h"
#include "unpack.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double cpuSince(std::clock_t t) { return static_cast<double>(std::clock() - t) / CLOCKS_PER_SEC; }

bool readFile(const char* path, Bytes& out, size_t reserveBefore)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    out.resize(reserveBefore + static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(out.data() + reserveBefore), size);
    return static_cast<bool>(in) || size == 0;
}

bool writeFile(const std::string& path, const Bytes& b)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
}

struct Memory {
    const uint8_t* bytes;
    size_t size;
};

int readMemory(void* context, uint64_t position, uint8_t* to, size_t size)
{
    const Memory* m = static_cast<const Memory*>(context);
    if (position > m->size || size > m->size - position) return 0;
    memcpy(to, m->bytes + position, size);
    return 1;
}

// The stream with a base, decoded as the worker does: a buffer of a few MiB, the base and
// the bytes that left the buffer read back through the history.
bool decodeWithBase(const Bytes& stream, const Bytes& joined, size_t baseSize, bool ranged, Bytes& out)
{
    const size_t newSize = joined.size() - baseSize;
    out.assign(newSize, 0);
    Bytes buffer(size_t(4) << 20);
    // The history: the old file, then the output so far (here in `out`).
    struct Both {
        const uint8_t* old;
        size_t oldSize;
        const uint8_t* out;
        size_t outSize;
    } both = {joined.data(), baseSize, out.data(), newSize};
    auto read = [](void* context, size_t position, uint8_t* to, size_t size) -> int {
        const Both* b = static_cast<const Both*>(context);
        while (size != 0) {
            size_t piece;
            if (position < b->oldSize) {
                piece = std::min(size, b->oldSize - position);
                memcpy(to, b->old + position, piece);
            } else {
                const size_t at = position - b->oldSize;
                if (at > b->outSize || size > b->outSize - at) return 0;
                piece = size;
                memcpy(to, b->out + at, piece);
            }
            to += piece;
            position += piece;
            size -= piece;
        }
        return 1;
    };
    UnpackState state;
    UnpackRanged model;
    if (ranged) {
        unpackBeginRanged(&state, &model, buffer.data(), buffer.size(), baseSize, joined.size(),
                          UnpackHistory{&both, read});
    } else {
        unpackBeginAfter(&state, buffer.data(), buffer.size(), baseSize, joined.size(), UnpackHistory{&both, read});
    }
    for (;;) {
        const size_t before = state.count;
        const UnpackResult r = unpackContinue(&state, stream.data() + state.consumed, stream.size() - state.consumed, true);
        memcpy(out.data() + (before - baseSize), buffer.data() + (before - state.base), r.count - before);
        if (r.status == UnpackOutputFull) {
            unpackSlide(&state, buffer.size() / 2);
            continue;
        }
        return r.status == UnpackOk && r.count == joined.size() && r.consumed == stream.size();
    }
}

// The program's packed stream, decoded as the worker does.
bool decodeProgram(const Bytes& stream, const uint8_t* old, size_t oldSize, bool ranged, Bytes& out)
{
    Bytes work(DeltaDecodeWorkSize);
    Memory oldMemory = {old, oldSize};
    const DeltaDecodeResult r = deltaDecode(stream.data(), stream.size(), DeltaOldFile{&oldMemory, readMemory, oldSize},
                                            out.data(), out.size(), work.data(), ranged);
    if (r.status != DeltaOk) fprintf(stderr, "delta_tool: the program does not decode back: %s\n", deltaStatusText(r.status));
    return r.status == DeltaOk;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* oldPath = nullptr;
    const char* newPath = nullptr;
    std::string prefix;
    PackOptions options;
    bool both = false;
    bool bothRanged = false;  // --both's codings in the ranged form
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-o" && i + 1 < argc) {
            prefix = argv[++i];
        } else if (a == "--fast") {
            options.level = PackLevel::Fast;
        } else if (a == "--both") {
            both = true;
        } else if (a == "--ranged") {
            bothRanged = true;
        } else if (a == "--threads" && i + 1 < argc) {
            options.threads = static_cast<unsigned>(atoi(argv[++i]));
        } else if (!oldPath) {
            oldPath = argv[i];
        } else if (!newPath) {
            newPath = argv[i];
        } else {
            oldPath = nullptr;
            break;
        }
    }
    if (!oldPath || !newPath) {
        fprintf(stderr, "usage: delta_tool OLD NEW [-o PREFIX] [--fast] [--threads N] [--both [--ranged]]\n");
        return 2;
    }
    // Old and new in one buffer, as the tool holds them.
    Bytes joined, now;
    if (!readFile(oldPath, joined, 0) || !readFile(newPath, now, 0)) {
        fprintf(stderr, "delta_tool: cannot read the files\n");
        return 2;
    }
    const size_t baseSize = joined.size();
    joined.insert(joined.end(), now.begin(), now.end());
    const uint8_t* old = joined.data();
    const uint8_t* src = joined.data() + baseSize;
    const size_t newSize = now.size();

    auto t = Clock::now();
    auto c = std::clock();
    const DeltaPacked delta = deltaPack(joined.data(), baseSize, joined.size(), options);
    const double buildTime = since(t), buildCpu = cpuSince(c);
    t = Clock::now();
    c = std::clock();
    const Bytes alone = packStream(src, newSize, options);
    const double aloneTime = since(t), aloneCpu = cpuSince(c);

    int bad = 0;
    Bytes out(newSize);
    const bool isProgram = delta.coding == DeltaCoding::Program;
    t = Clock::now();
    const bool deltaOk = isProgram ? decodeProgram(delta.stream, old, baseSize, delta.ranged, out)
                                   : decodeWithBase(delta.stream, joined, baseSize, delta.ranged, out);
    const double deltaApply = since(t);
    if (!deltaOk || out != now) {
        fprintf(stderr, "delta_tool: the delta does not decode back\n");
        bad = 1;
    }
    t = Clock::now();
    const UnpackResult ar = unpackStream(alone.data(), alone.size(), out.data(), out.size());
    const double aloneApply = since(t);
    if (ar.status != UnpackOk || out != now) bad = 1;

    // Each coding on its own, at the level.
    Bytes program, withBase;
    double transformTime = 0, programTime = 0, withBaseTime = 0;
    size_t programRaw = 0;
    if (both) {
        t = Clock::now();
        programRaw = deltaProgram(old, baseSize, src, newSize).size();
        transformTime = since(t);
        t = Clock::now();
        PackOptions each = options;
        if (bothRanged) each.format = PackFormat::Ranged;
        program = deltaPackProgram(old, baseSize, src, newSize, each);
        programTime = since(t);
        t = Clock::now();
        withBase = packStreamWithBase(joined.data(), baseSize, joined.size(), each);
        withBaseTime = since(t);
        if (!decodeProgram(program, old, baseSize, bothRanged, out) || out != now) bad = 1;
        if (!decodeWithBase(withBase, joined, baseSize, bothRanged, out) || out != now) {
            fprintf(stderr, "delta_tool: the stream with a base does not decode back\n");
            bad = 1;
        }
    }

    if (!prefix.empty()) {
        bool written = writeFile(prefix + ".delta", delta.stream) && writeFile(prefix + ".alone", alone);
        if (both) written = written && writeFile(prefix + ".program", program) && writeFile(prefix + ".base", withBase);
        if (!written) {
            fprintf(stderr, "delta_tool: cannot write under %s\n", prefix.c_str());
            return 2;
        }
    }
    printf("{\"old\": %zu, \"new\": %zu, \"threads\": %u, \"delta\": %zu, \"coding\": \"%s\", "
           "\"build_s\": %.3f, \"build_cpu_s\": %.3f, \"delta_apply_s\": %.3f, "
           "\"program_made\": %llu, \"program_at_level\": %s, \"with_base_made\": %llu, \"with_base_at_level\": %s, "
           "\"alone\": %zu, \"alone_s\": %.3f, \"alone_cpu_s\": %.3f, \"alone_apply_s\": %.3f",
           baseSize, newSize, packThreads(options.threads), delta.stream.size(),
           isProgram ? (delta.ranged ? "program, ranged" : "program")
                     : (delta.ranged ? "with base, ranged" : "with base"),
           buildTime, buildCpu, deltaApply, static_cast<unsigned long long>(delta.programSize),
           delta.programAtLevel ? "true" : "false", static_cast<unsigned long long>(delta.withBaseSize),
           delta.withBaseAtLevel ? "true" : "false", alone.size(), aloneTime, aloneCpu, aloneApply);
    if (both) {
        printf(", \"program_raw\": %zu, \"transform_s\": %.3f, \"program\": %zu, \"program_s\": %.3f, "
               "\"with_base\": %zu, \"with_base_s\": %.3f",
               programRaw, transformTime, program.size(), programTime, withBase.size(), withBaseTime);
    }
    printf(", \"ok\": %s}\n", bad ? "false" : "true");
    return bad;
}
