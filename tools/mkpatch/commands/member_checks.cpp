/*
 * Decides whether a patch's members can exist side by side, which paths their names give on this
 * system, and whether the old files of its deltas are the right ones. memberHostPaths has to
 * succeed before openOldFiles, which joins its paths to the base folder. Each function stops at
 * the first problem and leaves the reason in *error.
 */
#include "commands/member_checks.h"

#include <string.h>

#include "integrity.h"
#include "io/platform.h"
#include "member_rules.h"
#include "names/member_paths.h"

bool checkMemberClashes(const ContainerView& view, std::string* error)
{
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        // Each pair is compared once: with three members, 1 with 0, then 2 with 0 and 2 with 1.
        // The message names the later member first.
        for (size_t j = 0; j < k; ++j) {
            const MemberClash clash =
                memberClash(view.slots[j].name, strlen(view.slots[j].name), view.slots[k].name,
                            strlen(view.slots[k].name));
            if (clash != MemberClashNone) {
                *error = memberLabel(view, k) + ": cannot be extracted: " +
                         memberClashText(clash) + " " + memberLabel(view, j);
                return false;
            }
        }
    }
    return true;
}

bool memberHostPaths(const ContainerView& view, std::string paths[ArchiveMemberCount],
                     std::string* error)
{
#ifdef _WIN32
    const size_t componentLimit = 0;
#else
    const size_t componentLimit = HostComponentLimit;
#endif
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const HostPathResult r = memberHostPath(view.slots[k].name, componentLimit, &paths[k]);
        if (r.status != HostPathOk) {
            *error = memberLabel(view, k) + ": cannot be extracted on this system: " +
                     hostPathText(r);
            return false;
        }
    }
    return true;
}

bool openOldFiles(const ContainerView& view, const std::string& baseDir,
                  const std::string paths[ArchiveMemberCount], InputFile files[ArchiveMemberCount],
                  OldFile readers[ArchiveMemberCount], const OldFile* olds[ArchiveMemberCount],
                  std::string* error)
{
    // Cleared before the first return, so no entry is left unset when the base folder is refused.
    for (size_t k = 0; k < ArchiveMemberCount; ++k) olds[k] = nullptr;
    const PathKind dir = pathKind(baseDir);
    if (dir != PathKind::Folder) {
        *error = "--base " + baseDir + (dir == PathKind::Missing ? " does not exist" : " is not a folder") +
                 ": give the game folder of the version the patch updates";
        return false;
    }
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        // A packed or stored member needs nothing from the base folder, so its path may be missing
        // there.
        if (!codingIsDelta(memberCoding(view, k))) continue;
        const std::string path = joinPath(baseDir, paths[k]);
        switch (pathKind(path)) {
        case PathKind::Missing:
            *error = memberLabel(view, k) + ": its old file " + path + " is missing, and the patch "
                     "makes the member from it";
            return false;
        case PathKind::Folder:
            *error = memberLabel(view, k) + ": its old file " + path + " is a folder, not a file";
            return false;
        case PathKind::File:
        case PathKind::Other:
            break;
        }
        // The message from open is both read and replaced: the new text is built in full before it
        // is assigned.
        if (!files[k].open(path, UINT64_MAX, error)) {
            *error = memberLabel(view, k) + ": its old file: " + *error;
            return false;
        }
        // Checked before olds[k] is set, so a file of another size or CRC-32 never reaches the
        // decoder.
        if (!checkOldFile(view, k, files[k], error)) return false;
        // The reader refers to files[k], and olds[k] points into readers: both arrays must stay in
        // place for as long as olds is used.
        readers[k] = oldFileReader(files[k]);
        olds[k] = &readers[k];
    }
    return true;
}
