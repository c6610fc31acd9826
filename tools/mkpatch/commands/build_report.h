// What `build` tells besides its progress: the room it needs, checked before packing,
// and its answer as JSON (--json).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "packing/pack_jobs.h"

// The sizes a build's room is estimated from.
struct BuildSizes {
    uint64_t members[3] = {};
    bool hasOldFile[3] = {};
    uint64_t launcher = 0;
    uint64_t setupLibrary = 0;
};

// Whether the temporary folder has room for the members' streams (each at most its
// member and an eighth, twice that with an old file, whose delta is made beside the
// member packed alone) and the output's folder for the patch (at most the sum of its
// parts): false,
// with the folder, the room needed and what to do in *error, when either lacks it.
// `outputTarget` is the file written, empty when none takes room (standard output, a
// device or a FIFO).
bool checkBuildRoom(const BuildSizes& sizes, const std::string& outputTarget, std::string* error);

// One member as packed, kept for the JSON answer.
void recordBuiltMember(size_t k, const std::string& nameUtf8, const std::string& path,
                       const PackJob& job, const std::string& oldFilePath);

// The answer of a build that succeeded, as one JSON object on stdout: the output and its
// parts, each member's coding and sizes (and why a delta made was not kept), the old files
// the patch installs over, and `folders`, those the game folder must already hold (UTF-8,
// '/' separated, as the build's summary shows them).
void printBuildJson(const std::string& output, uint64_t containerSize, uint64_t launcherSize,
                    uint64_t archiveLength, uint64_t setupSize, uint64_t setupPackedSize,
                    const std::vector<std::string>& folders);
