/*
 * Reads a regular file at checked offsets through one stdio stream. open() records the size and
 * later reads are held to it, so a file that shrinks meanwhile gives an error instead of short
 * data. readAll() sizes its buffer from the same figure and goes through readAt().
 */
#include "io/input_file.h"

#include <errno.h>

#include <new>

#include "io/file_system.h"

InputFile::~InputFile() { close(); }

void InputFile::close()
{
    if (file_) fclose(file_);
    file_ = nullptr;
}

bool InputFile::open(const std::string& path, uint64_t limit, std::string* error)
{
    path_ = path;
    file_ = fileio::openRegularFile(path, &size_, &identity_, error);
    if (!file_) return false;
    // The stream stays open after this failure, until close() or the destructor.
    if (size_ > limit) {
        *error = path + " is too large (" + std::to_string(size_) + " bytes, at most " +
                 std::to_string(limit) + ")";
        return false;
    }
    return true;
}

bool InputFile::readAt(uint64_t offset, void* buffer, size_t size, std::string* error)
{
    // Subtracting avoids the overflow that offset + size could have: with 10 bytes, offset 8 and
    // size 3, 3 > 2 is refused.
    if (offset > size_ || size > size_ - offset) {
        *error = "cannot read " + path_ + ": read past its end";
        return false;
    }
    if (size == 0) return true;
    if (fileio::seek64(file_, offset) != 0 || fread(buffer, 1, size, file_) != size) {
        *error = "cannot read " + path_ + ": " +
                 (feof(file_) ? std::string("the file became shorter") : fileio::systemError(errno));
        return false;
    }
    return true;
}

bool InputFile::readAll(std::vector<uint8_t>* data, std::string* error)
{
    try {
        data->resize(static_cast<size_t>(size_));
    } catch (const std::bad_alloc&) {
        *error = "out of memory: cannot hold the " + std::to_string(size_) + " bytes of " + path_;
        return false;
    }
    return readAt(0, data->data(), data->size(), error);
}
