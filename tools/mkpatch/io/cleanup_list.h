// What the tool leaves on the disk while it works, removed when it is interrupted
// (SIGINT, SIGTERM, SIGHUP; Ctrl-C and Ctrl-Break on Windows), so that an interruption
// leaves nothing behind either: files under temporary names first, then the folders
// it made, the last made first (one that is not empty stays).
#pragma once

#include <string>

// Registers a file for removal on interruption: on POSIX systems a name relative to the
// open folder `folder`, on Windows a path (`folder` unused). Returns the slot, or -1 when
// none is free (the file is then only removed by the normal paths).
int addPendingTemporary(int folder, const std::string& path);
// The same for a folder the tool made.
int addPendingFolder(int folder, const std::string& path);
// The entry is gone or kept: no longer removed on interruption. -1 is ignored.
void removePendingTemporary(int slot);

// Between deferSignals() and resumeSignals() an interruption waits: the renames that put
// a command's files in place run to their end, and are then kept or undone as a whole.
// pendingSignal() is the signal that came meanwhile (0 if none); resumeSignals() ends the
// wait, and the process with the signal that came, after the clean-up list is done.
void deferSignals();
int pendingSignal();
void resumeSignals();
