// A file the tool writes whole: a patch, a stream, the setup library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "io/input_file.h"

// An output file named on the command line, checked before any long work and written at
// the end:
//  - a symbolic link is followed: the file it points to is written, the link stays (as
//    cp and gzip do); a link to nothing is refused;
//  - a missing or regular file is written under a temporary name in the same folder and
//    renamed over the path only when complete; the temporary is made by prepare(), which
//    so proves the folder exists and is writable;
//  - a character device or a FIFO is written straight through, never replaced;
//  - a folder, a block device, a socket and the like are refused;
//  - so is the same file as any input.
// Without commit() the destructor (and Ctrl-C) removes the temporary.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool prepare(const std::string& path, const std::vector<const InputFile*>& inputs,
                 std::string* error);
    bool write(const uint8_t* data, size_t size, std::string* error);
    // Flushes to disk, closes and renames into place.
    bool commit(std::string* error);

private:
    bool refuseInputs(const FileIdentity& existing, const std::vector<const InputFile*>& inputs,
                      std::string* error) const;
    bool openStraight(std::string* error);
    bool openTemporary(std::string* error);
    void discard();
    std::string path_;      // as given, for messages
    std::string target_;    // the file written: the path, or where its link points
    std::string temporary_; // empty when written straight through
    FILE* file_ = nullptr;
    int slot_ = -1;         // in the Ctrl-C clean-up list
};
