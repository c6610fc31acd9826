// How a packing command packs: its level, threads and progress line, and the options
// that set them.
#pragma once

#include <string>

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
    "  -q, --quiet            print nothing but errors (no progress line, no summary)\n"
