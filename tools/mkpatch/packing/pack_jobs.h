// Packing several inputs for one command: on as many threads as asked, each stream
// checked by decoding it back, with one progress line for all of them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "io/input_file.h"
#include "io/scratch_file.h"
#include "packing/pack_settings.h"

// One input to pack: read from `input`, or, when that is null, taken from `bytes` (a
// module built into the tool).
struct PackJob {
    std::string label;  // for messages: "member 2 'data/units.cfg'"
    InputFile* input = nullptr;
    std::vector<uint8_t> bytes;
    // The stream goes to a temporary file as it is made, not to memory.
    bool toScratch = false;
    // A member (toScratch): stored as it is when its packed stream would not be smaller.
    bool mayStore = false;
    // A member (toScratch): at the best level, packed alone in the ranged form too, and an
    // executable also of its bytes filtered (exe_filter.h); a ranged form is kept when it
    // is at least about 1 % smaller than the tagged one.
    bool mayRange = false;
    // A member's old file (toScratch), to code it against as well; null for none.
    InputFile* base = nullptr;
    // A member the author keeps whole: never a delta, whatever its old file holds (give
    // it no `base` then, so that none is read or coded).
    bool keepWhole = false;
    // Results, on success:
    std::vector<uint8_t> packed;           // the stream, unless toScratch
    std::unique_ptr<ScratchFile> scratch;  // the stream, with toScratch: of `coding`
    uint64_t packedSize = 0;
    uint32_t size = 0;  // of the input
    uint32_t crc = 0;   // CRC-32 of the input
    uint32_t coding = 0;       // a MemberCoding: packed (tagged or ranged), stored or a delta
    uint64_t aloneSize = 0;    // the input packed alone, in the form kept for it
    uint64_t deltaSize = 0;    // the smaller delta against `base`; 0 when none was made
    uint32_t deltaCoding = 0;  // which delta that is
    uint32_t baseSize = 0;     // the old file's size and CRC-32, with `base`
    uint32_t baseCrc = 0;
    std::string noDelta;       // why no delta was made, with `base`: "" when one was
    std::string whyWhole;      // why a delta made was not kept (see chooseCoding)
};

// Packs every job. Each input is read only when its turn comes and released as soon as
// its stream is packed and checked: decoded back a few MiB at a time and compared with
// it. At any time a thread thus holds one input and, unless the job goes to a temporary
// file, one stream. Jobs run side by side on up to settings.threads threads (largest
// first); the streams do not depend on how many. When any job has an old file, the jobs
// run one after another instead, each on every thread: a job with an old file holds it
// and the member in one buffer and the delta coder's tables (at most DeltaIndexMaxBytes,
// or the packer's), while the delta's program and streams go to temporary files as they
// are made (the program mapped back to be packed), and memory is then the largest job's,
// not the sum. The
// coding kept is the smaller of the member packed alone and, with mayStore, the member as
// it is (a tie goes to the simpler), or the delta where chooseCoding keeps it. Returns
// true when every job is packed; otherwise false with the failure of the first failed job
// (in the order of `jobs`) in *error. Out of memory is reported as an error, not thrown.
bool packJobs(std::vector<PackJob>* jobs, const PackSettings& settings, std::string* error);
