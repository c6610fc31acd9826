#include "io/output_file.h"

#include <errno.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "io/cleanup_list.h"
#include "io/file_system.h"

namespace {

// An output that cannot be written, and, for a full disk, what to do.
std::string writeFailure(const std::string& path, int code)
{
    return "cannot write " + path + ": " + fileio::systemError(code) +
           (code == ENOSPC ? " (free some room in its folder, or write it to another disk)" : "");
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

// Can run more than once, since each step clears what it released. The entry leaves the clean-up
// list last, so an interruption before that still removes the temporary file.
void OutputFile::discard()
{
    if (file_) {
        if (!standardOutput_) fclose(file_);
        file_ = nullptr;
    }
    fileio::discardStaged(&placement_);
    removePendingTemporary(slot_);
    slot_ = -1;
}

bool OutputFile::prepare(const std::string& path, const std::vector<const InputFile*>& inputs,
                         std::string* error)
{
    if (path == "-") {
#ifdef _WIN32
        // Text mode would turn each "\n" byte into "\r\n" and damage binary data.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        path_ = target_ = "standard output";
        file_ = stdout;
        standardOutput_ = true;
        straight_ = true;
        return true;
    }
    path_ = path;
    target_ = path;
    fileio::OutputKind kind;
    FileIdentity existing;
    if (!fileio::examineOutput(path, &target_, &kind, &existing, error) ||
        !refuseInputs(existing, inputs, error)) {
        return false;
    }
    straight_ = kind == fileio::OutputKind::Straight;
    return straight_ ? openStraight(error) : openTemporary(error);
}

bool OutputFile::refuseInputs(const FileIdentity& existing,
                              const std::vector<const InputFile*>& inputs, std::string* error) const
{
    for (const InputFile* input : inputs) {
        // Identities are compared, not paths, so an input reached through another name or a hard
        // link is caught too.
        if (sameFile(existing, input->identity())) {
            *error = "the output " + path_ + " is the same file as the input " + input->path() +
                     "; it would be destroyed";
            return false;
        }
    }
    return true;
}

// Never replaced: a device or a FIFO is written as it is, as a shell's `>` would.
bool OutputFile::openStraight(std::string* error)
{
    file_ = fileio::openInPlace(target_);
    if (!file_) {
        *error = "cannot open " + path_ + " for writing: " + fileio::systemError(errno);
        return false;
    }
    return true;
}

bool OutputFile::openTemporary(std::string* error)
{
    const std::string folder = fileio::folderOf(target_);
    placement_.folder = fileio::kWorkingFolder;
    // Staging in the target's own folder keeps both names on one file system, as a rename needs.
    placement_.prefix = folder;
    placement_.final = target_;
    file_ = fileio::createStaged(&placement_, false);
    if (!file_) {
        *error = "cannot write " + path_ + ": cannot create a file in the folder " +
                 (folder.empty() ? std::string(".") : folder) + " (" + fileio::systemError(errno) + ")";
        return false;
    }
    // Nameless data has no entry to remove, so slot_ stays -1.
    if (!placement_.temporary.empty()) {
        slot_ = addPendingTemporary(fileio::kWorkingFolder, placement_.temporary);
    }
    return true;
}

bool OutputFile::write(const uint8_t* data, size_t size, std::string* error)
{
    if (!fileio::writeAll(file_, data, size)) {
        *error = writeFailure(path_, errno);
        return false;
    }
    return true;
}

bool OutputFile::place(std::string* error)
{
    // A device or FIFO is only flushed: fsync means nothing to most of them.
    const bool flushed = straight_ || !flushToDisk_ ? fflush(file_) == 0 : fileio::flushToDisk(file_);
    const int flushErrno = errno;
    const bool closed = standardOutput_ ? ferror(file_) == 0 : fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) {
        *error = writeFailure(path_, flushed ? errno : flushErrno);
        discard();
        return false;
    }
    if (straight_) return true;
    std::string reason;
    if (!fileio::place(&placement_, &reason)) {
        *error = "cannot replace " + path_ + ": " + reason;
        discard();
        return false;
    }
    removePendingTemporary(slot_);
    slot_ = -1;
    return true;
}

void OutputFile::undo() { fileio::unplace(&placement_); }

void OutputFile::finish() { fileio::dropBackup(&placement_); }

bool OutputFile::commit(std::string* error)
{
    deferSignals();
    const bool placed = place(error);
    // A signal that came while placing undoes the placement; resumeSignals() then ends the process
    // with it, so the replaced file is back before the exit.
    if (placed && pendingSignal() != 0) {
        undo();
    } else {
        finish();
    }
    resumeSignals();
    return placed;
}
