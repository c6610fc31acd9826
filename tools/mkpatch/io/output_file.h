// A file the tool writes whole: a patch, a stream, the setup library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "io/input_file.h"
#include "io/placement.h"

// An output file named on the command line, checked before any long work and written at
// the end:
//  - a symbolic link is followed: the file it points to is written, the link stays (as
//    cp and gzip do); a link to nothing is refused;
//  - a missing or regular file is written apart in the same folder (with no name on
//    Linux, else under a temporary one) and put in place only when complete; the file is
//    made by prepare(), which so proves the folder exists and is writable;
//  - a character device or a FIFO is written straight through, never replaced;
//  - a folder, a block device, a socket and the like are refused;
//  - so is the same file as any input;
//  - "-" is standard output, written straight through and flushed, never closed.
// Without commit() the destructor (and Ctrl-C) removes what was written.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool prepare(const std::string& path, const std::vector<const InputFile*>& inputs,
                 std::string* error);
    // Whether commit() and place() flush the file to disk before putting it in place (the
    // default). Without, a crash of the system soon after may leave the file short or
    // empty, as a crash leaves any file just written; the tool itself still never leaves
    // one half-written.
    void setFlushToDisk(bool flush) { flushToDisk_ = flush; }
    bool write(const uint8_t* data, size_t size, std::string* error);
    // Flushes to disk, closes and puts the file in place.
    bool commit(std::string* error);
    // commit() in steps, for a command that puts several files in place together: place()
    // puts the file in place keeping the one it replaces, then either finish() (the
    // command succeeded: the replaced file goes) or undo() (the replaced file is back).
    bool place(std::string* error);
    void undo();
    void finish();

    // The file written (where a link leads), for comparing it with other outputs, and
    // whether it is a device or FIFO, written as it is.
    const std::string& target() const { return target_; }
    bool straight() const { return straight_; }

private:
    bool refuseInputs(const FileIdentity& existing, const std::vector<const InputFile*>& inputs,
                      std::string* error) const;
    bool openStraight(std::string* error);
    bool openTemporary(std::string* error);
    void discard();
    std::string path_;      // as given, for messages
    std::string target_;    // the file written: the path, or where its link points
    bool straight_ = false; // a device or FIFO, written as it is
    fileio::Placement placement_;
    FILE* file_ = nullptr;
    bool standardOutput_ = false;
    bool flushToDisk_ = true;
    int slot_ = -1;         // in the Ctrl-C clean-up list
};
