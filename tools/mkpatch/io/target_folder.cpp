// What the two forms of TargetFolder share: the staged files' writes, putting them in
// place all or none, the roll-back.
#include "io/target_folder.h"

#include <errno.h>
#include <stdlib.h>

#include "io/cleanup_list.h"
#include "io/file_system.h"

TargetFolder::~TargetFolder()
{
    if (open_) fclose(open_);
    if (!committed_) rollback();
    closeFolders();
}

void TargetFolder::rollback()
{
    for (Staged& item : staged_) {
        fileio::discardStaged(&item.placement);
        removePendingTemporary(item.slot);
    }
    // Folders in the reverse order of their making, so that each is empty by its turn;
    // one that is not (someone else wrote into it) stays.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        removeCreatedFolder(*it);
        removePendingTemporary(it->slot);
    }
    // Last the folder itself and its parents that open() made: a command that fails
    // leaves the file system as it found it.
    for (size_t i = madeRoot_.size(); i-- > 0;) {
        fileio::removeFolder(madeRoot_[i]);
        removePendingTemporary(madeRootSlots_[i]);
    }
}

void TargetFolder::keepCreated(int folder, const std::string& folderPath, const std::string& name)
{
    const int slot = addPendingFolder(folder, folderPath.empty() ? name : joinPath(folderPath, name));
    created_.push_back({folder, folderPath, name, slot});
}

bool TargetFolder::createStaged(int folder, const std::string& prefix, const std::string& finalName,
                                const std::string& shown, std::string* error)
{
    Staged item;
    item.placement.folder = folder;
    item.placement.prefix = prefix;
    item.placement.final = finalName;
    item.shown = shown;
    item.slot = -1;
    FILE* f = fileio::createStaged(&item.placement, true);
    if (!f) {
        *error = "cannot create a file in " + fileio::folderOf(shown) + ": " +
                 fileio::systemError(errno);
        return false;
    }
    if (!item.placement.temporary.empty()) {
        item.slot = addPendingTemporary(folder, item.placement.temporary);
    }
    staged_.push_back(item);
    if (open_) fclose(open_);
    open_ = f;
    openShown_ = shown;
    openSize_ = 0;
    openReading_ = false;
    return true;
}

TargetFolder::Overlap TargetFolder::overlap(const std::string& relative, const std::string& path)
{
    const std::string folder = fileio::folderOf(path);
    const std::string name = path.substr(folder.size());
    const FileIdentity folderId = fileio::identityOfFolder(folder);
    const FileIdentity entry = fileio::identityIn(folder, name);
    const std::vector<Step> steps = reach(relative);
    const size_t last = fileio::components(relative).size() - 1;
    for (size_t i = 0; i < steps.size(); ++i) {
        const bool sameName = sameFile(steps[i].folder, folderId) && fileio::sameName(steps[i].name, name);
        if (i == last && (sameName || sameFile(steps[i].entry, entry))) return Overlap::SameFile;
        if (i < last && sameName) return Overlap::InTheWay;
    }
    return Overlap::None;
}

bool TargetFolder::stage(const std::string& relative, const uint8_t* data, size_t size,
                         std::string* error)
{
    return openStaged(relative, error) && appendStaged(data, size, error) && closeStaged(error);
}

bool TargetFolder::appendStaged(const uint8_t* data, size_t size, std::string* error)
{
    if (!open_ || !fileio::appendAtEnd(open_, &openReading_, data, size)) {
        *error = "cannot write " + openShown_ + ": " + fileio::systemError(open_ ? errno : EBADF);
        return false;
    }
    openSize_ += size;
    return true;
}

bool TargetFolder::readStaged(uint64_t offset, void* buffer, size_t size, std::string* error)
{
    if (!open_ || offset > openSize_ || size > openSize_ - offset) {
        *error = "cannot read back " + openShown_ + ": read past what was written";
        return false;
    }
    if (!fileio::readBackAt(open_, &openReading_, offset, buffer, size)) {
        *error = "cannot read back " + openShown_ + ": " +
                 (feof(open_) ? std::string("it became shorter") : fileio::systemError(errno));
        return false;
    }
    return true;
}

bool TargetFolder::closeStaged(std::string* error)
{
    if (!open_) {
        *error = "cannot write " + openShown_ + ": " + fileio::systemError(EBADF);
        return false;
    }
    const bool flushed = fileio::flushToDisk(open_);
    const int code = errno;
    const bool closed = fclose(open_) == 0;
    open_ = nullptr;
    if (!flushed || !closed) {
        *error = "cannot write " + openShown_ + ": " + fileio::systemError(flushed ? errno : code);
        return false;
    }
    return true;
}

namespace {

// For tests only: MKPATCH_TEST_PAUSE_AFTER_PLACING=MS makes the command say on stderr
// when a file is in place and wait MS milliseconds before the next, so that a test can
// interrupt it between two renames, at a moment it knows.
void pauseForTests(const std::string& shown)
{
    static const char* setting = getenv("MKPATCH_TEST_PAUSE_AFTER_PLACING");
    if (!setting || !*setting) return;
    fprintf(stderr, "mkpatch: test: placed %s\n", shown.c_str());
    fflush(stderr);
    fileio::sleepMilliseconds(static_cast<unsigned>(strtoul(setting, nullptr, 10)));
}

}  // namespace

bool TargetFolder::place(std::string* error)
{
    if (open_ && !closeStaged(error)) return false;
    for (Staged& item : staged_) {
        std::string reason;
        if (!fileio::place(&item.placement, &reason)) {
            *error = "cannot put " + item.shown + " in place: " + reason;
            undo();
            return false;
        }
        removePendingTemporary(item.slot);
        item.slot = -1;
        pauseForTests(item.shown);
    }
    return true;
}

void TargetFolder::undo()
{
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) fileio::unplace(&it->placement);
}

void TargetFolder::finish()
{
    for (Staged& item : staged_) fileio::dropBackup(&item.placement);
    // The folders made now hold the files: an interruption from here on leaves them.
    for (Created& item : created_) removePendingTemporary(item.slot);
    for (int slot : madeRootSlots_) removePendingTemporary(slot);
    committed_ = true;
}

bool TargetFolder::commit(std::string* error)
{
    deferSignals();
    const bool placed = place(error);
    if (placed && pendingSignal() != 0) {
        undo();
    } else if (placed) {
        finish();
    }
    // An interruption that came meanwhile ends the process here, the files undone, the
    // staged ones and the folders made removed by the clean-up list.
    resumeSignals();
    return placed;
}
