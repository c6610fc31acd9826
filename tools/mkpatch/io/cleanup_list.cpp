#include "io/cleanup_list.h"

#include <signal.h>

#include <algorithm>

#include "io/file_system.h"

namespace {

// Fixed buffers: the signal handler may not allocate.
struct PendingEntry {
    volatile sig_atomic_t active;
    bool isFolder;
    int folder;
    fileio::PathChar path[4096];
};
// Three members and their folders, the setup library, an output, and the folders made
// for the target folder itself.
const int kPendingSlots = 64;
PendingEntry Pending[kPendingSlots];

volatile sig_atomic_t Deferring = 0;
volatile sig_atomic_t Deferred = 0;

const int kSignals[] = {
    SIGINT, SIGTERM,
#ifdef SIGHUP
    SIGHUP,
#endif
#ifdef SIGBREAK
    SIGBREAK,
#endif
};

void removePending()
{
    for (PendingEntry& p : Pending) {
        if (p.active && !p.isFolder) fileio::removeInHandler(p.folder, p.path, false);
    }
    for (int slot = kPendingSlots - 1; slot >= 0; --slot) {
        PendingEntry& p = Pending[slot];
        if (p.active && p.isFolder) fileio::removeInHandler(p.folder, p.path, true);
    }
}

extern "C" void onInterruption(int signalNumber)
{
    if (Deferring) {
        Deferred = signalNumber;
        // Windows resets the handler before calling it.
        signal(signalNumber, onInterruption);
        return;
    }
    removePending();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void installHandlers()
{
    static bool installed = false;
    if (installed) return;
    for (int s : kSignals) signal(s, onInterruption);
    installed = true;
}

int addPending(int folder, const std::string& path, bool isFolder)
{
    installHandlers();
    const std::basic_string<fileio::PathChar> native = fileio::nameForRemoval(path);
    // Folders are removed from the last slot down, so each takes the first free slot
    // after every one in use: a folder made later is removed earlier.
    int first = 0;
    if (isFolder) {
        for (int slot = 0; slot < kPendingSlots; ++slot) {
            if (Pending[slot].active) first = slot + 1;
        }
    }
    for (int slot = first; slot < kPendingSlots; ++slot) {
        PendingEntry& p = Pending[slot];
        if (p.active || native.size() >= sizeof p.path / sizeof p.path[0]) continue;
        std::copy(native.begin(), native.end(), p.path);
        p.path[native.size()] = 0;
        p.folder = folder;
        p.isFolder = isFolder;
        p.active = 1;
        return slot;
    }
    return -1;
}

}  // namespace

int addPendingTemporary(int folder, const std::string& path) { return addPending(folder, path, false); }

int addPendingFolder(int folder, const std::string& path) { return addPending(folder, path, true); }

void removePendingTemporary(int slot)
{
    if (slot >= 0) Pending[slot].active = 0;
}

void deferSignals()
{
    installHandlers();
    Deferred = 0;
    Deferring = 1;
}

int pendingSignal() { return Deferred; }

void resumeSignals()
{
    Deferring = 0;
    const int signalNumber = Deferred;
    Deferred = 0;
    if (signalNumber != 0) onInterruption(signalNumber);
}
