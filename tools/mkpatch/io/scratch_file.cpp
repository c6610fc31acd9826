#include "io/scratch_file.h"

#include <errno.h>

#include <algorithm>
#include <vector>

#include "io/file_system.h"
#include "io/free_space.h"

namespace {

// A temporary file that cannot be written: where it is, and, for a full disk, how to
// choose another place.
std::string writeFailure(int code)
{
    return "cannot write a temporary file in " + scratchFolder() + ": " + fileio::systemError(code) +
           (code == ENOSPC ? " (set " + std::string(scratchFolderVariable()) +
                                 " to a folder with more room)"
                           : std::string());
}

}  // namespace

ScratchFile::~ScratchFile()
{
    // Either member may still be null, when create() failed or no view was asked for.
    if (view_) fileio::unmapView(view_, viewSize_);
    if (file_) fclose(file_);
}

bool ScratchFile::create(std::string* error)
{
    file_ = fileio::createScratch(error);
    return file_ != nullptr;
}

bool ScratchFile::append(const uint8_t* data, size_t size, std::string* error)
{
    if (!fileio::appendAtEnd(file_, &reading_, data, size)) {
        *error = writeFailure(errno);
        return false;
    }
    size_ += size;
    return true;
}

bool ScratchFile::readAt(uint64_t offset, void* buffer, size_t size, std::string* error)
{
    // Written as a subtraction so that offset + size cannot overflow: with 10 bytes held, offset 8
    // and size 3 fail because 3 > 2.
    if (offset > size_ || size > size_ - offset) {
        *error = "cannot read a temporary file: read past its end";
        return false;
    }
    if (!fileio::readBackAt(file_, &reading_, offset, buffer, size)) {
        *error = "cannot read a temporary file: " +
                 (feof(file_) ? std::string("it became shorter") : fileio::systemError(errno));
        return false;
    }
    return true;
}

const uint8_t* ScratchFile::view(bool* noRoom, std::string* error)
{
    *noRoom = false;
    if (view_ || size_ == 0) return view_;
    if (fflush(file_) != 0) {
        *error = writeFailure(errno);
        return nullptr;
    }
    view_ = fileio::mapForReading(file_, size_, noRoom, error);
    if (view_) viewSize_ = size_;
    return view_;
}

bool ScratchFile::eachPiece(const std::function<bool(const uint8_t* data, size_t size)>& use,
                            std::string* error)
{
    // The buffer is no larger than the data: 2.5 MiB go out as 1, 1 and 0.5 MiB. With nothing
    // appended `use` is not called and the result is true.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size_, uint64_t(1) << 20)));
    for (uint64_t at = 0; at < size_;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.size(), size_ - at));
        if (!readAt(at, piece.data(), size, error) || !use(piece.data(), size)) return false;
        at += size;
    }
    return true;
}
