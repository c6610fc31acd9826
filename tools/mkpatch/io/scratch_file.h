// Room on disk for work too big to hold in memory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>

// A temporary file without a name: the system removes it when it is closed or the tool
// ends, whatever the way. It lies in $TMPDIR (else /tmp) on POSIX systems and in the
// user's temporary folder on Windows.
class ScratchFile {
public:
    ScratchFile() = default;
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    bool create(std::string* error);
    // Appends `size` bytes.
    bool append(const uint8_t* data, size_t size, std::string* error);
    uint64_t size() const { return size_; }
    // Reads exactly `size` bytes from `offset`, within what was appended.
    bool readAt(uint64_t offset, void* buffer, size_t size, std::string* error);
    // Hands everything appended to `use`, in order, a MiB at a time; stops at the first
    // piece that `use` refuses (false, with `use`'s reason in *error as it left it).
    bool eachPiece(const std::function<bool(const uint8_t* data, size_t size)>& use, std::string* error);
    // Everything appended, mapped into memory read-only (the pages are the file's, not the
    // tool's own memory), valid as long as the file; after it, nothing more is appended.
    // Null when it cannot be mapped: *noRoom then tells whether the address space lacked
    // room (a 32-bit tool), else *error says why. An empty file gives null with no error.
    const uint8_t* view(bool* noRoom, std::string* error);

private:
    FILE* file_ = nullptr;
    const uint8_t* view_ = nullptr;
    uint64_t viewSize_ = 0;
    uint64_t size_ = 0;
    bool reading_ = false;  // the last access was a read: the next append seeks to the end
};
