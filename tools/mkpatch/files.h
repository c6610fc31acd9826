// The little the tool needs from the file system, for Linux and Windows alike. Paths are
// UTF-8 everywhere; on Windows they go through the wide-character functions, so that any
// name works whatever the ANSI code page.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

// The command line as UTF-8 (on Windows taken from the wide command line, not argv).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Whether stderr is an interactive terminal (progress is shown only then).
bool stderrIsTerminal();

// Which file an open file or an existing path is: device and inode on POSIX systems,
// volume serial number and file index on Windows. Two names of one file (a hard link, a
// symbolic link, "./a" and "a") have the same identity.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t file = 0;
    bool known = false;
};

bool sameFile(const FileIdentity& a, const FileIdentity& b);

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

// A temporary file without a name for work too big to hold in memory: the system removes
// it when it is closed or the tool ends, whatever the way. It lies in $TMPDIR (else /tmp)
// on POSIX systems and in the user's temporary folder on Windows.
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

private:
    FILE* file_ = nullptr;
    uint64_t size_ = 0;
    bool reading_ = false;  // the last access was a read: the next append seeks to the end
};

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
    void discard();
    std::string path_;      // as given, for messages
    std::string target_;    // the file written: the path, or where its link points
    std::string temporary_; // empty when written straight through
    FILE* file_ = nullptr;
    int slot_ = -1;         // in the Ctrl-C clean-up list
};

// The folder `extract` writes into. On POSIX systems it is held open, and every folder
// and file is made relative to an open folder (openat, mkdirat, renameat, never following
// a link), so that a folder swapped for a link while the command runs cannot send a
// write outside it. On Windows the paths are joined and each existing component is
// checked for a link (reparse point) just before use; a swap in between is not caught
// there.
//
// Files are staged: written under temporary names beside their final names, and renamed
// into place together by commit(). Without commit() the destructor removes the staged
// files and the folders this object created, the target folder itself and its parents
// included.
class TargetFolder {
public:
    TargetFolder() = default;
    ~TargetFolder();
    TargetFolder(const TargetFolder&) = delete;
    TargetFolder& operator=(const TargetFolder&) = delete;

    // Creates `path` and its missing parents (following links: the user chose the path)
    // and opens it. A path naming anything but a folder is an error.
    bool open(const std::string& path, std::string* error);

    enum class Entry { Missing, File, Folder, Link, Other };
    // What lies at `relative` ('/'-separated) now. A component on the way that is a link
    // or not a folder gives that Entry, with *where set to the component's path.
    Entry inspect(const std::string& relative, std::string* where);

    // Creates the folders of `relative` that are missing and writes the file under a
    // temporary name beside it.
    bool stage(const std::string& relative, const uint8_t* data, size_t size,
               std::string* error);
    // The same a piece at a time, for a file too big to be held: openStaged creates the
    // folders and the file, appendStaged adds to its end, readStaged reads back what it
    // holds, and closeStaged flushes it to the disk and closes it. One staged file is open
    // at a time (opening the next closes the last); whatever step fails, the file stays
    // staged, and is removed without commit() like any other.
    bool openStaged(const std::string& relative, std::string* error);
    bool appendStaged(const uint8_t* data, size_t size, std::string* error);
    bool readStaged(uint64_t offset, void* buffer, size_t size, std::string* error);
    bool closeStaged(std::string* error);
    // Renames every staged file into place, over an existing file of that name.
    bool commit(std::string* error);

    const std::string& path() const { return path_; }

private:
    // A file written under a temporary name, or a folder this object made: the folder
    // holding it (an open descriptor on POSIX systems, -1 and a path on Windows) and
    // its name there.
    struct Item {
        int folder;
        std::string folderPath;
        std::string name;
        std::string finalName;  // a staged file's name once committed
        int slot;               // its entry in the Ctrl-C clean-up list, or -1
    };
    void rollback();
    void beginStaged(FILE* f, const std::string& shown);
    std::string path_;
    int fd_ = -1;
    std::vector<Item> staged_;
    std::vector<Item> created_;
    std::vector<std::string> madeRoot_;  // the folder and its parents, made by open()
    bool committed_ = false;
    // The staged file open for writing, its path for messages and its length so far.
    FILE* open_ = nullptr;
    std::string openShown_;
    uint64_t openSize_ = 0;
    bool openReading_ = false;  // the last access was a read: the next write seeks to the end
};

// "a/b" joined with "c" as "a/b/c" ('/' works on Windows too).
std::string joinPath(const std::string& dir, const std::string& name);
