// The folder `extract` writes into.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "io/placement.h"
#include "io/platform.h"

// On POSIX systems the folder is held open, and every folder and file is made relative to
// an open folder (openat, mkdirat, renameat, never following a link), so that a folder
// swapped for a link while the command runs cannot send a write outside it. On Windows
// the paths are joined and each existing component is checked for a link (reparse point)
// just before use; a swap in between is not caught there. The two forms live in
// target_folder_posix.cpp and target_folder_windows.cpp; what they share, here.
//
// Files are staged: written apart beside their final names (with no name on Linux, else
// under temporary ones), and put in place together by commit(), all or none. Without
// commit() the destructor removes the staged files and the folders this object created,
// the target folder itself and its parents included; so does an interruption.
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
    // Puts every staged file in place, over an existing file of that name; when one
    // cannot be, or the command is interrupted meanwhile, those already in place are
    // undone.
    bool commit(std::string* error);
    // commit() in steps, for a command that puts other files in place with these:
    // place() puts them in place keeping the files they replace (on failure undoing
    // itself), then either finish() (the replaced files go, the folders made stay) or
    // undo() (the replaced files are back; the destructor then removes the rest).
    bool place(std::string* error);
    void undo();
    void finish();

    // How `relative` is reached from the target folder now: for each component whose
    // folder exists, that folder's identity, the component's name and what lies there
    // (unknown when nothing does). Two outputs reach one file when their last (folder,
    // name) pairs match, and a file stands in another's way when it matches one of the
    // other's before the last.
    struct Step {
        FileIdentity folder;
        std::string name;
        FileIdentity entry;
    };
    std::vector<Step> reach(const std::string& relative);
    // How the file `path` (a path of its own, not within the folder) meets `relative`:
    // not at all, as the same file, or standing where `relative` needs a folder.
    // Compared by the folder holding each name and the name, as the file system compares
    // names, and by identity where both exist.
    enum class Overlap { None, SameFile, InTheWay };
    Overlap overlap(const std::string& relative, const std::string& path);

    const std::string& path() const { return path_; }

private:
    // A staged file: where it goes (its folder an open descriptor on POSIX systems, the
    // path on Windows), its path for messages and its entry in the clean-up list.
    struct Staged {
        fileio::Placement placement;
        std::string shown;
        int slot;
    };
    // A folder this object made: the folder holding it (as above) and its name there.
    struct Created {
        int folder;
        std::string folderPath;
        std::string name;
        int slot;
    };
    // What both forms do once a folder is made or a staged file created.
    void keepCreated(int folder, const std::string& folderPath, const std::string& name);
    bool createStaged(int folder, const std::string& prefix, const std::string& finalName,
                      const std::string& shown, std::string* error);
    void rollback();

    // Each form's own (target_folder_posix.cpp, target_folder_windows.cpp):
    void removeCreatedFolder(const Created& item);
    void closeFolders();

    std::string path_;
    int fd_ = -1;
    std::vector<Staged> staged_;
    std::vector<Created> created_;
    std::vector<std::string> madeRoot_;  // the folder and its parents, made by open()
    std::vector<int> madeRootSlots_;
    bool committed_ = false;
    // The staged file open for writing, its path for messages and its length so far.
    FILE* open_ = nullptr;
    std::string openShown_;
    uint64_t openSize_ = 0;
    bool openReading_ = false;  // the last access was a read: the next write seeks to the end
};
