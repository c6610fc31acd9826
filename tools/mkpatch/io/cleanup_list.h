// Temporary files being written, removed when the user interrupts the tool (SIGINT,
// SIGTERM), so that Ctrl-C leaves nothing behind either.
#pragma once

#include <string>

// Registers a temporary for removal on Ctrl-C: on POSIX systems a name relative to the
// open folder `folder`, on Windows a path (`folder` unused). Returns the slot, or -1 when
// none is free (the file is then only removed by the normal paths).
int addPendingTemporary(int folder, const std::string& path);
// The file is gone or kept: no longer removed on Ctrl-C. -1 is ignored.
void removePendingTemporary(int slot);
