// Whether a member is coded against its old file. A delta installs only over the very file
// it was made against: the setup library checks the old file's size and CRC-32 before it
// writes anything, and refuses the whole update when one differs (a text or config the
// player edited, another language's release). So a delta must save enough download to be
// worth that refusal; a member the author marks whole is never coded against its old file.
// Pure: unit-tested on the build host.
#pragma once

#include <stdint.h>

#include <string>

// A delta is kept only when it saves at least kDeltaMinSavedBytes AND at least
// kDeltaMinSavedPercent of the member coded whole (the smaller of packed alone and stored).
//
// 16 KiB: a patch is never much under 60 KB (its launcher and packed setup library), and a
// saving under a quarter of that is a few seconds on the slowest line a patch is fetched
// over (a 56 kbit/s modem) and nothing on any other, while a refused update costs the
// player the whole patch. Small texts and configs, the files a player edits, are the
// members whose delta saves less: they are sent whole.
const uint64_t kDeltaMinSavedBytes = 16 * 1024;
// 5 %: an old file that the member does not come from (rewritten, or another file of the
// same kind) still lends a delta a few percent of chance matches; a delta that saves less
// than this is the member coded anew, and tying it to the old file buys nearly nothing.
const unsigned kDeltaMinSavedPercent = 5;

// The coding a member keeps.
enum class KeptCoding { Packed, Stored, Delta };

// A member's candidate codings, in bytes.
struct CodingSizes {
    uint64_t memberSize = 0;  // the member as it is (stored)
    uint64_t aloneSize = 0;   // the member packed alone (the smallest of its forms made)
    bool mayStore = false;    // whether it may be stored as it is
    uint64_t deltaSize = 0;   // its smaller delta against the old file; 0 when none was made
    bool keepWhole = false;   // the author's word: never a delta
};

struct CodingChoice {
    KeptCoding kept = KeptCoding::Packed;
    // Why the delta was not kept, when one was made (or the member is kept whole), for the
    // build's report: "the delta saves 51 bytes, under 16,384".
    // Empty when the delta is kept or there was none.
    std::string whyWhole;
};

// Without a delta (or not keeping it): the member stored when that is no larger than
// packed alone and it may be stored, else packed alone. The delta is kept only when it
// saves the amount and the share above against that.
CodingChoice chooseCoding(const CodingSizes& sizes);
