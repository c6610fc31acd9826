#include "io/cleanup_list.h"

#include <signal.h>

#include <algorithm>

#include "io/file_system.h"

namespace {

// Fixed buffers: the signal handler may not allocate.
struct PendingTemporary {
    volatile sig_atomic_t active;
    int folder;
    fileio::PathChar path[4096];
};
const int kPendingSlots = 8;
PendingTemporary Pending[kPendingSlots];

extern "C" void removePendingTemporaries(int signalNumber)
{
    for (PendingTemporary& p : Pending) {
        if (p.active) fileio::removeInHandler(p.folder, p.path);
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

}  // namespace

int addPendingTemporary(int folder, const std::string& path)
{
    static bool handlersInstalled = false;
    if (!handlersInstalled) {
        signal(SIGINT, removePendingTemporaries);
        signal(SIGTERM, removePendingTemporaries);
        handlersInstalled = true;
    }
    const std::basic_string<fileio::PathChar> native = fileio::nameForRemoval(path);
    for (int slot = 0; slot < kPendingSlots; ++slot) {
        PendingTemporary& p = Pending[slot];
        if (p.active || native.size() >= sizeof p.path / sizeof p.path[0]) continue;
        std::copy(native.begin(), native.end(), p.path);
        p.path[native.size()] = 0;
        p.folder = folder;
        p.active = 1;
        return slot;
    }
    return -1;
}

void removePendingTemporary(int slot)
{
    if (slot >= 0) Pending[slot].active = 0;
}
