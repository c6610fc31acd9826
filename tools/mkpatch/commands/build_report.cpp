#include "commands/build_report.h"

#include <stdio.h>

#include "commands/json_writer.h"
#include "integrity.h"
#include "io/free_space.h"

namespace {

const size_t kMembers = 3;

struct BuiltMember {
    std::string name;
    std::string path;
    std::string oldPath;
    uint32_t coding = 0;
    uint64_t size = 0;
    uint64_t packedSize = 0;
    uint64_t aloneSize = 0;
    uint64_t deltaSize = 0;
    uint32_t oldSize = 0;
    uint32_t oldCrc = 0;
    bool hasOld = false;
    bool keptWhole = false;
    std::string noDelta;
    std::string whyWhole;
};

BuiltMember Built[kMembers];

// The room of a file written in a folder: its bytes and the file system's blocks.
uint64_t onDisk(uint64_t size) { return size + (uint64_t(64) << 10); }

// A packed stream at worst: every byte a literal, a flag bit beside its 8 (what input
// of no repeats, such as random bytes, comes to).
uint64_t streamBound(uint64_t size) { return onDisk(size + size / 8); }

std::string folderHolding(const std::string& path)
{
#ifdef _WIN32
    const size_t slash = path.find_last_of("/\\");
#else
    const size_t slash = path.find_last_of('/');
#endif
    if (slash == std::string::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string u64(uint64_t value) { return std::to_string(value); }

}  // namespace

bool checkBuildRoom(const BuildSizes& sizes, const std::string& outputTarget, std::string* error)
{
    uint64_t scratch = 0;
    // A member's stream is made in full before it is known to be kept (a member that
    // does not pack is then stored, and in the patch is no larger than itself); with an
    // old file its delta is made beside it.
    uint64_t output = onDisk(sizes.launcher + sizes.setupLibrary + sizes.setupLibrary / 8);
    for (size_t k = 0; k < kMembers; ++k) {
        scratch += streamBound(sizes.members[k]) * (sizes.hasOldFile[k] ? 2 : 1);
        output += sizes.members[k];
    }
    std::vector<RoomNeed> needs;
    const std::string variable = scratchFolderVariable();
    needs.push_back({scratchFolder(), scratch, "the temporary files (" + variable + ")",
                     "set " + variable + " to a folder with more room, or free some"});
    if (!outputTarget.empty()) {
        needs.push_back({folderHolding(outputTarget), output, outputTarget,
                         "free some room there, or write the patch to another disk"});
    }
    return checkRoom(needs, error);
}

void recordBuiltMember(size_t k, const std::string& nameUtf8, const std::string& path,
                       const PackJob& job, const std::string& oldFilePath)
{
    if (k >= kMembers) return;
    BuiltMember& m = Built[k];
    m.name = nameUtf8;
    m.path = path;
    m.coding = job.coding;
    m.size = job.size;
    m.packedSize = job.packedSize;
    m.aloneSize = job.aloneSize;
    m.deltaSize = job.deltaSize;
    m.hasOld = job.base != nullptr;
    m.oldPath = oldFilePath;
    m.oldSize = job.baseSize;
    m.oldCrc = job.baseCrc;
    m.noDelta = job.noDelta;
    m.keptWhole = job.keepWhole;
    m.whyWhole = job.whyWhole;
}

void printBuildJson(const std::string& output, uint64_t containerSize, uint64_t launcherSize,
                    uint64_t archiveLength, uint64_t setupSize, uint64_t setupPackedSize,
                    const std::vector<std::string>& folders)
{
    printf("{\n  \"formatVersion\": 1,\n  \"output\": %s,\n  \"size\": %s,\n",
           jsonString(output).c_str(), u64(containerSize).c_str());
    printf("  \"launcherSize\": %s,\n  \"archiveLength\": %s,\n", u64(launcherSize).c_str(),
           u64(archiveLength).c_str());
    printf("  \"setupLibrary\": {\"unpackedSize\": %s, \"packedSize\": %s},\n", u64(setupSize).c_str(),
           u64(setupPackedSize).c_str());
    printf("  \"members\": [\n");
    std::string needed;
    for (size_t k = 0; k < kMembers; ++k) {
        const BuiltMember& m = Built[k];
        const std::string oldFile =
            m.hasOld ? "{\"path\": " + jsonString(m.oldPath) + ", \"size\": " + u64(m.oldSize) +
                           ", \"crc32\": " + u64(m.oldCrc) + "}"
                     : std::string("null");
        const bool delta = codingIsDelta(m.coding);
        printf("    {\"name\": %s, \"path\": %s, \"coding\": %s, \"unpackedSize\": %s, \"packedSize\": %s, "
               "\"packedAloneSize\": %s, \"deltaSize\": %s, \"oldFile\": %s, \"noDelta\": %s, "
               "\"keptWhole\": %s, \"whyWhole\": %s}%s\n",
               jsonString(m.name).c_str(), jsonString(m.path).c_str(),
               jsonString(memberCodingName(m.coding)).c_str(), u64(m.size).c_str(),
               u64(m.packedSize).c_str(), u64(m.aloneSize).c_str(),
               m.hasOld && m.deltaSize ? u64(m.deltaSize).c_str() : "null", oldFile.c_str(),
               jsonOrNull(m.noDelta).c_str(), m.keptWhole ? "true" : "false", jsonOrNull(m.whyWhole).c_str(),
               k + 1 < kMembers ? "," : "");
        if (delta) {
            needed += std::string(needed.empty() ? "\n" : ",\n") + "    {\"name\": " + jsonString(m.name) +
                      ", \"path\": " + jsonString(m.oldPath) + ", \"size\": " + u64(m.oldSize) +
                      ", \"crc32\": " + u64(m.oldCrc) + "}";
        }
    }
    std::string folderList;
    for (size_t i = 0; i < folders.size(); ++i) folderList += (i ? ", " : "") + jsonString(folders[i]);
    printf("  ],\n  \"oldFilesNeeded\": [%s%s],\n  \"foldersNeeded\": [%s]\n}\n", needed.c_str(),
           needed.empty() ? "" : "\n  ", folderList.c_str());
}
