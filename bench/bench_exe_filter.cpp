// What the executable filter gains: each file packed as it is and filtered block by block,
// at the best level in the ranged form (as the packing tool codes its members), with the
// filter's own speed both ways and a check that undoing it gives the file back.
//
//   patch_exe_filter [--threads=N] [--xz] FILE...
//
// --xz also prints the size `xz -9e` gives the file, as a reference measured in the same
// run (xz must be on the PATH). Prints one line a file and the totals; the exit code is 1
// when a file cannot be read or does not round-trip.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "exe_filter.h"
#include "pack.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

bool readFile(const std::string& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) return false;
    out.resize(static_cast<size_t>(size));
    in.seekg(0);
    return size == 0 || static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), size));
}

// The length of `xz -9e -c path`, or -1 where xz cannot be run.
long long xzSize(const std::string& path)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("xz", "xz", "-9e", "-T1", "-c", "--", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    long long total = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        total += n;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? total : -1;
}

template <typename Filter>
double filterSeconds(Bytes& data, Filter filter)
{
    const Clock::time_point t0 = Clock::now();
    for (size_t at = 0; at < data.size(); at += ExeFilterBlock) {
        const size_t size = data.size() - at < ExeFilterBlock ? data.size() - at : ExeFilterBlock;
        filter(data.data() + at, size, at);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double mbPerSecond(size_t bytes, double seconds) { return seconds > 0 ? double(bytes) / seconds / 1e6 : 0; }

double percent(uint64_t now, uint64_t before) { return before ? 100.0 * (double(now) - double(before)) / double(before) : 0; }

int usage()
{
    std::fprintf(stderr, "usage: patch_exe_filter [--threads=N] [--xz] FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    PackOptions options;
    options.level = PackLevel::Best;
    options.format = PackFormat::Ranged;
    bool xz = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--threads=", 0) == 0) {
            options.threads = static_cast<unsigned>(std::strtoul(arg.c_str() + 10, nullptr, 10));
        } else if (arg == "--xz") {
            xz = true;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) return usage();

    std::printf("%-32s %10s %10s %10s %8s %10s %8s %8s\n", "file", "size", "packed", "filtered", "gain", "xz -9e",
                "enc MB/s", "dec MB/s");
    uint64_t sizeTotal = 0, plainTotal = 0, filteredTotal = 0;
    long long xzTotal = 0;
    int status = 0;
    for (const std::string& path : files) {
        Bytes input;
        if (!readFile(path, input)) {
            std::fprintf(stderr, "patch_exe_filter: cannot read %s\n", path.c_str());
            status = 1;
            continue;
        }
        if (input.empty()) continue;
        Bytes filtered = input;
        const double encode = filterSeconds(filtered, exeFilterEncode);
        const uint64_t plain = packStream(input.data(), input.size(), options).size();
        const uint64_t packed = packStream(filtered.data(), filtered.size(), options).size();
        const double decode = filterSeconds(filtered, exeFilterDecode);
        if (filtered != input) {
            std::fprintf(stderr, "patch_exe_filter: %s does not round-trip\n", path.c_str());
            status = 1;
        }
        const long long reference = xz ? xzSize(path) : -1;
        const size_t slash = path.find_last_of('/');
        std::printf("%-32s %10zu %10llu %10llu %+7.2f%% %10lld %8.0f %8.0f\n",
                    path.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), input.size(),
                    static_cast<unsigned long long>(plain), static_cast<unsigned long long>(packed),
                    percent(packed, plain), reference, mbPerSecond(input.size(), encode),
                    mbPerSecond(input.size(), decode));
        sizeTotal += input.size();
        plainTotal += plain;
        filteredTotal += packed;
        xzTotal = reference < 0 || xzTotal < 0 ? -1 : xzTotal + reference;
    }
    std::printf("%-32s %10llu %10llu %10llu %+7.2f%% %10lld\n", "total", static_cast<unsigned long long>(sizeTotal),
                static_cast<unsigned long long>(plainTotal), static_cast<unsigned long long>(filteredTotal),
                percent(filteredTotal, plainTotal), xz ? xzTotal : -1LL);
    return status;
}
