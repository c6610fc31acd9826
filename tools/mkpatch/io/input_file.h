// A file the tool reads: a member, a module, a patch, a stream.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "io/platform.h"

// A regular file opened for reading, with its size and identity; closed by the destructor.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens `path`, refusing anything but a regular file (a folder, a device, a FIFO),
    // and one larger than `limit` bytes. Messages begin with the path.
    bool open(const std::string& path, uint64_t limit, std::string* error);
    // Closes the file early: on Windows a file open for reading cannot be replaced.
    void close();
    uint64_t size() const { return size_; }
    const FileIdentity& identity() const { return identity_; }
    const std::string& path() const { return path_; }
    // Reads exactly `size` bytes from `offset`.
    bool readAt(uint64_t offset, void* buffer, size_t size, std::string* error);
    // The whole file (at most `limit` bytes, as checked by open); an allocation failure
    // is an error naming the size.
    bool readAll(std::vector<uint8_t>* data, std::string* error);

private:
    FILE* file_ = nullptr;
    std::string path_;
    uint64_t size_ = 0;
    FileIdentity identity_;
};
