// What verify and extract check of the members' names beyond the format's own rules.
#pragma once

#include <string>

#include "container/container_file.h"

// Whether the three members can all be installed: no two are one file, or a file and a
// folder of one name (the patch would overwrite one with the other, or fail half-way).
bool checkMemberClashes(const ContainerView& view, std::string* error);

// Every member's name as a relative path on this system. What fails here is a limit of
// this system, not of the patch: a name of 200 Cyrillic letters is 400 bytes in UTF-8,
// over what Linux allows, and still a name Windows takes.
bool memberHostPaths(const ContainerView& view, std::string paths[ArchiveMemberCount],
                     std::string* error);

// The old files of the delta members under `baseDir` (the folder of the version the patch
// updates), each at the path its member's name gives there (`paths`, as memberHostPaths
// makes them), opened into files[k] and checked against the patch: size, then CRC-32.
// olds[k] then reads it; for a member that is not a delta olds[k] is null. A missing old
// file, a folder, or one that differs is an error naming the member.
bool openOldFiles(const ContainerView& view, const std::string& baseDir,
                  const std::string paths[ArchiveMemberCount], InputFile files[ArchiveMemberCount],
                  OldFile readers[ArchiveMemberCount], const OldFile* olds[ArchiveMemberCount],
                  std::string* error);
