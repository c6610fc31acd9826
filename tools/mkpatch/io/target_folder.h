// The folder `extract` writes into.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// On POSIX systems the folder is held open, and every folder and file is made relative to
// an open folder (openat, mkdirat, renameat, never following a link), so that a folder
// swapped for a link while the command runs cannot send a write outside it. On Windows
// the paths are joined and each existing component is checked for a link (reparse point)
// just before use; a swap in between is not caught there. The two forms live in
// target_folder_posix.cpp and target_folder_windows.cpp; what they share, here.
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
    // What both forms do once a file is created under its temporary name: it is kept
    // for commit() or removal, and becomes the open staged file.
    void keepStaged(const Item& item, FILE* f, const std::string& shown);
    void rollback();

    // Each form's own (target_folder_posix.cpp, target_folder_windows.cpp):
    bool renameIntoPlace(const Item& item, std::string* error);
    void removeStagedFile(const Item& item);
    void removeCreatedFolder(const Item& item);
    void closeFolders();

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
