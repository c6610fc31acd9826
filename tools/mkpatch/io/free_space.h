// Room on disk: checked before long work, so that a full disk fails at once and says
// where, not after minutes of packing.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The folder temporary files go to: $TMPDIR, else /tmp; on Windows the user's
// temporary folder (GetTempPath: %TMP%, %TEMP%, ...).
std::string scratchFolder();
// How the temporary folder is chosen, for messages: "TMPDIR" or "TMP or TEMP".
const char* scratchFolderVariable();

// The room left to this user on the file system holding the folder `folder`, and which
// file system that is (two folders on one share its room). False when it cannot be told.
struct FolderRoom {
    uint64_t available = 0;
    std::string volume;
};
bool folderRoom(const std::string& folder, FolderRoom* room);

// Room some work will take in a folder: about `bytes` (an upper estimate), for `what`
// ("the temporary files", "OUT.exe"); `advice` says what to do when it is not there.
struct RoomNeed {
    std::string folder;
    uint64_t bytes = 0;
    std::string what;
    std::string advice;
};
// Whether every need fits, those on one file system added together. A folder whose
// room cannot be told is let be (the writes still say it if they fail). The message
// names the folder, the room needed and the room left, and what to do.
bool checkRoom(const std::vector<RoomNeed>& needs, std::string* error);

// "12.3 MiB" (or "512 bytes" below a KiB).
std::string sizeText(uint64_t bytes);
