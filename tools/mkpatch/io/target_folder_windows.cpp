// TargetFolder's Windows form: paths joined, each existing component checked for a link
// just before use.
#include <errno.h>

#include "io/cleanup_list.h"
#include "io/file_system.h"
#include "io/target_folder.h"
#include "io/windows_path.h"

using fileio::nativePath;

namespace {

// Reparse points are tested before folders because a junction or a link to a folder carries both
// attributes, and would otherwise pass for a plain folder. Failure to read the attributes counts
// as Missing.
TargetFolder::Entry entryAt(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return TargetFolder::Entry::Missing;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return TargetFolder::Entry::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return TargetFolder::Entry::Folder;
    return TargetFolder::Entry::File;
}

}  // namespace

bool TargetFolder::open(const std::string& path, std::string* error)
{
    path_ = path;
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all its bits set, the folder bit included, so it must be ruled
    // out before the bits mean anything.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = path + " is a file, not a folder";
        return false;
    }
    const bool made = fileio::makeDirectoryTree(path, &madeRoot_, error);
    // Listed for clean-up even when makeDirectoryTree failed, since some of the parents may have
    // been made by then.
    for (const std::string& folder : madeRoot_) {
        madeRootSlots_.push_back(addPendingFolder(fileio::kWorkingFolder, folder));
    }
    return made;
}

// Each prefix of the path is looked up afresh by its full name; no handle is held between steps.
TargetFolder::Entry TargetFolder::inspect(const std::string& relative, std::string* where)
{
    const std::vector<std::string> parts = fileio::components(relative);
    std::string path = path_;
    for (size_t i = 0; i < parts.size(); ++i) {
        path = joinPath(path, parts[i]);
        const Entry entry = entryAt(path);
        *where = path;
        if (i + 1 == parts.size() || entry == Entry::Missing) return entry;
        // A file where a folder is needed becomes Other, as in the POSIX form; a link is passed on
        // as Link.
        if (entry != Entry::Folder) return entry == Entry::File ? Entry::Other : entry;
    }
    // Reached only when `relative` has no components, in which case *where is left unset.
    return Entry::Missing;
}

// Checks and creates each parent in turn, outermost first, so that no component is used before it
// has been looked at. `relative` must have at least one component for parts.back().
bool TargetFolder::openStaged(const std::string& relative, std::string* error)
{
    const std::vector<std::string> parts = fileio::components(relative);
    std::string folder = path_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string path = joinPath(folder, parts[i]);
        switch (entryAt(path)) {
        case Entry::Folder:
            break;
        case Entry::Missing:
            // If something else takes the name after entryAt found it missing, CreateDirectoryW
            // fails and so does the call; the folder is recorded as ours only when this call made
            // it.
            if (!CreateDirectoryW(nativePath(path).c_str(), nullptr)) {
                *error = "cannot create folder " + path + ": " + fileio::lastWindowsError();
                return false;
            }
            keepCreated(-1, folder, parts[i]);
            break;
        case Entry::Link:
            *error = "refusing to write through the link " + path;
            return false;
        default:
            *error = "cannot create folder " + path + ": a file of that name exists";
            return false;
        }
        folder = path;
    }
    // With no descriptor to be relative to (-1), both the prefix and the final name carry the
    // whole folder path, where the POSIX form passes an empty prefix and a bare name.
    return createStaged(-1, folder + "\\", joinPath(folder, parts.back()),
                        joinPath(folder, parts.back()), error);
}

std::vector<TargetFolder::Step> TargetFolder::reach(const std::string& relative)
{
    std::vector<Step> steps;
    const std::vector<std::string> parts = fileio::components(relative);
    std::string folder = path_;
    for (size_t i = 0; i < parts.size(); ++i) {
        const FileIdentity id = fileio::identityOfFolder(folder);
        // A folder that cannot be identified ends the list. For "a/b" with no "a", the first step
        // is kept with an unknown entry, and the second round stops here.
        if (!id.known) break;
        steps.push_back({id, parts[i], fileio::identityIn(folder, parts[i])});
        folder = joinPath(folder, parts[i]);
    }
    return steps;
}

void TargetFolder::removeCreatedFolder(const Created& item)
{
    fileio::removeFolder(joinPath(item.folderPath, item.name));
}

// The folder arguments recorded here are -1, so there is no descriptor to close.
void TargetFolder::closeFolders() {}
