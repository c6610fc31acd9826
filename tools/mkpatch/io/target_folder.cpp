// What the two forms of TargetFolder share: the staged file's writes, the commit, the
// roll-back.
#include "io/target_folder.h"

#include <errno.h>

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
    for (Item& item : staged_) {
        if (item.name.empty()) continue;
        removeStagedFile(item);
        removePendingTemporary(item.slot);
    }
    // Folders in the reverse order of their making, so that each is empty by its turn;
    // one that is not (someone else wrote into it) stays.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) removeCreatedFolder(*it);
    // Last the folder itself and its parents that open() made: a command that fails
    // leaves the file system as it found it.
    for (auto it = madeRoot_.rbegin(); it != madeRoot_.rend(); ++it) fileio::removeFolder(*it);
}

bool TargetFolder::stage(const std::string& relative, const uint8_t* data, size_t size,
                         std::string* error)
{
    return openStaged(relative, error) && appendStaged(data, size, error) && closeStaged(error);
}

void TargetFolder::keepStaged(const Item& item, FILE* f, const std::string& shown)
{
    staged_.push_back(item);
    if (open_) fclose(open_);
    open_ = f;
    openShown_ = shown;
    openSize_ = 0;
    openReading_ = false;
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

bool TargetFolder::commit(std::string* error)
{
    if (open_ && !closeStaged(error)) return false;
    for (Item& item : staged_) {
        if (!renameIntoPlace(item, error)) return false;
        removePendingTemporary(item.slot);
        item.name.clear();
    }
    committed_ = true;
    return true;
}
