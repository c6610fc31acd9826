// One file of a command's output put in place so that the command can still be undone:
// placement_posix.cpp and placement_windows.cpp hold each system's form. Private to io/.
#pragma once

#include <stdio.h>

#include <string>

namespace fileio {

// A file written apart from its final name and put in place by steps that can be undone
// until the whole command has succeeded: the file it replaces is kept meanwhile under a
// backup name beside it. The data is written with no name at all where the system
// allows it (Linux: O_TMPFILE), so that even a SIGKILL leaves nothing named behind;
// elsewhere under a temporary name that says what it is.
struct Placement {
    // The names below are relative to `folder` on POSIX systems, paths on Windows.
    int folder = -1;
    // Where the names made here start: the folder's path with its separator, or "".
    std::string prefix;
    std::string final;
    std::string temporary;  // the data's name while written; empty when it has none
    int data = -1;          // the nameless data's descriptor, open until it takes its name
    std::string backup;     // the replaced file, while the command may still be undone
    bool backupMoved = false;  // the backup is the old name moved, not a second link
    bool placed = false;
};

// A name beside the final one (`prefix` is the folder's) that no other file has: short,
// so that it fits wherever the final name does; its end, `kind`, says what it holds.
std::string freshName(const std::string& prefix, const char* kind);

// Creates the data file for writing (and reading back, with `readBack`).
FILE* createStaged(Placement* p, bool readBack);
// Puts the data under its final name, keeping a file already there as the backup;
// refuses a folder or anything but a file there. False with the system's reason, and
// nothing changed.
bool place(Placement* p, std::string* reason);
// Puts back what was there before place(): the backup, or no file at all.
void unplace(Placement* p);
// Once the command has succeeded: the backup goes.
void dropBackup(Placement* p);
// Removes data that was never placed.
void discardStaged(Placement* p);

}  // namespace fileio
