// Packing several inputs for one command: on as many threads as asked, each stream
// checked by decoding it back, with one progress line for all of them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "pack.h"

class ArgumentReader;

// When the progress line is shown: on a terminal for work long enough to notice
// (Auto), whatever stderr is (Always, --progress), or never (Never, --quiet).
enum class ProgressMode { Auto, Always, Never };

struct PackSettings {
    PackLevel level = PackLevel::Best;
    unsigned threads = 0;  // 0: as many as the machine has cores
    ProgressMode progress = ProgressMode::Auto;
};

const unsigned kMaxPackThreads = 256;

// The options every packing command takes, with their help lines:
//   --level fast|best, --threads N, --progress, -q/--quiet.
// Reads `option` (and its value) into *settings and sets *handled; an option that is not
// one of them leaves *handled false. Returns false with a usage message in *error for a
// bad value.
bool readPackOption(ArgumentReader* reader, const std::string& option, PackSettings* settings,
                    bool* handled, std::string* error);
#define MKPATCH_PACK_OPTIONS_HELP                                                              \
    "  --level fast|best      packing effort (default best)\n"                                 \
    "  --threads N            threads to pack with (default 0: one per core); the output is\n" \
    "                         the same for every N\n"                                          \
    "  --progress             show the progress line even when stderr is not a terminal\n"     \
    "  -q, --quiet            no progress line\n"

// One input to pack: read from `input`, or, when that is null, taken from `bytes` (a
// module built into the tool).
struct PackJob {
    std::string label;  // for messages: "member 2 'data/units.cfg'"
    InputFile* input = nullptr;
    std::vector<uint8_t> bytes;
    // The stream goes to a temporary file as it is made, not to memory.
    bool toScratch = false;
    // Results, on success:
    std::vector<uint8_t> packed;           // the stream, unless toScratch
    std::unique_ptr<ScratchFile> scratch;  // the stream, with toScratch
    uint64_t packedSize = 0;
    uint32_t size = 0;  // of the input
    uint32_t crc = 0;   // CRC-32 of the input
};

// Packs every job. Each input is read only when its turn comes and released as soon as
// its stream is packed and checked: decoded back a few MiB at a time and compared with
// it. At any time a thread thus holds one input and, unless the job goes to a temporary
// file, one stream. Jobs run side by side on up to settings.threads threads (largest
// first); the streams do not depend on how many. Returns true when every job is packed;
// otherwise false with the failure of the first failed job (in the order of `jobs`) in
// *error. Out of memory is reported as an error, not thrown.
bool packJobs(std::vector<PackJob>* jobs, const PackSettings& settings, std::string* error);

// The progress line: "mkpatch: packing  42%  3.1 MB/s  0:52 left", rewritten in place on
// a terminal and written as a new line now and then elsewhere. Shared by the threads of
// one command: each stream reports through its own slot.
class ProgressLine {
public:
    ProgressLine(ProgressMode mode, uint64_t total, size_t slots);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool shown() const { return enabled_; }
    // The callback and context a stream in `slot` gives the packer.
    PackProgress callback() const;
    void* context(size_t slot);

    // What the line says for `done` of `total` bytes after `seconds`: exposed for tests.
    static std::string text(uint64_t done, uint64_t total, double seconds);

private:
    struct Slot {
        ProgressLine* line;
        uint64_t done;
    };
    static void update(size_t done, size_t total, void* context);
    void report();

    bool enabled_;
    bool terminal_;
    uint64_t total_;
    std::vector<Slot> slots_;
    struct State;
    State* state_;
};
