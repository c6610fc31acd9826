#include "io/output_file.h"

#include <errno.h>

#include "io/cleanup_list.h"
#include "io/file_system.h"

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard()
{
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        fileio::removeFile(temporary_);
        temporary_.clear();
    }
    removePendingTemporary(slot_);
    slot_ = -1;
}

bool OutputFile::prepare(const std::string& path, const std::vector<const InputFile*>& inputs,
                         std::string* error)
{
    path_ = path;
    target_ = path;
    fileio::OutputKind kind;
    FileIdentity existing;
    if (!fileio::examineOutput(path, &target_, &kind, &existing, error) ||
        !refuseInputs(existing, inputs, error)) {
        return false;
    }
    return kind == fileio::OutputKind::Straight ? openStraight(error) : openTemporary(error);
}

bool OutputFile::refuseInputs(const FileIdentity& existing,
                              const std::vector<const InputFile*>& inputs, std::string* error) const
{
    for (const InputFile* input : inputs) {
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
    file_ = fileio::createTemporary(fileio::kWorkingFolder, folder, &temporary_);
    if (!file_) {
        const int code = errno;
        temporary_.clear();
        *error = "cannot write " + path_ + ": cannot create a file in the folder " +
                 (folder.empty() ? std::string(".") : folder) + " (" + fileio::systemError(code) + ")";
        return false;
    }
    slot_ = addPendingTemporary(fileio::kWorkingFolder, temporary_);
    return true;
}

bool OutputFile::write(const uint8_t* data, size_t size, std::string* error)
{
    if (!fileio::writeAll(file_, data, size)) {
        *error = "cannot write " + path_ + ": " + fileio::systemError(errno);
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string* error)
{
    // A device or FIFO is only flushed: fsync means nothing to most of them.
    const bool flushed = temporary_.empty() ? fflush(file_) == 0 : fileio::flushToDisk(file_);
    const int flushErrno = errno;
    const bool closed = fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) {
        *error = "cannot write " + path_ + ": " + fileio::systemError(flushed ? errno : flushErrno);
        discard();
        return false;
    }
    if (temporary_.empty()) return true;
    std::string reason;
    if (!fileio::replaceFile(temporary_, target_, &reason)) {
        *error = "cannot replace " + path_ + ": " + reason;
        discard();
        return false;
    }
    temporary_.clear();
    removePendingTemporary(slot_);
    slot_ = -1;
    return true;
}
