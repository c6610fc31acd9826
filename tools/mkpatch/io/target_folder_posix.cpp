// TargetFolder's POSIX form: every name relative to an open folder, never following a
// link.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "io/cleanup_list.h"
#include "io/file_system.h"
#include "io/target_folder.h"

using fileio::systemError;

namespace {

// The link itself is examined, not what it points at, so a link to a folder comes back as Link. A
// failed fstatat counts as Missing whatever its errno; sockets, pipes and devices come back as
// Other.
TargetFolder::Entry entryAt(int folder, const std::string& name)
{
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return TargetFolder::Entry::Missing;
    }
    if (S_ISLNK(st.st_mode)) return TargetFolder::Entry::Link;
    if (S_ISDIR(st.st_mode)) return TargetFolder::Entry::Folder;
    if (S_ISREG(st.st_mode)) return TargetFolder::Entry::File;
    return TargetFolder::Entry::Other;
}

// Opens the folder `name` in `folder`, refusing to follow a link.
int openFolderAt(int folder, const std::string& name)
{
    return openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool TargetFolder::open(const std::string& path, std::string* error)
{
    path_ = path;
    struct stat st;
    // stat follows links, so a link to a folder passes here, and a path that does not exist yet
    // falls through to be created.
    if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        *error = path + " is a file, not a folder";
        return false;
    }
    const bool made = fileio::makeDirectoryTree(path, &madeRoot_, error);
    // The folders made so far go on the clean-up list before `made` is looked at, so that a tree
    // created only in part is removed as well.
    for (const std::string& folder : madeRoot_) {
        madeRootSlots_.push_back(addPendingFolder(fileio::kWorkingFolder, folder));
    }
    if (!made) return false;
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        *error = "cannot open folder " + path + ": " + systemError(errno);
        return false;
    }
    return true;
}

// Walks down one component at a time, holding just the folder it stands in. For "a/b/c" with "a/b"
// a link, it stops at i = 1 and returns Link with *where ending in "a/b".
TargetFolder::Entry TargetFolder::inspect(const std::string& relative, std::string* where)
{
    const std::vector<std::string> parts = fileio::components(relative);
    std::string path = path_;
    int folder = fd_;
    Entry result = Entry::Missing;
    for (size_t i = 0; i < parts.size(); ++i) {
        path = joinPath(path, parts[i]);
        *where = path;
        result = entryAt(folder, parts[i]);
        if (i + 1 == parts.size() || result == Entry::Missing) break;
        if (result != Entry::Folder) {
            // A file in the middle of the path is reported as Other, so that File can only mean
            // the last component is a regular file.
            if (result == Entry::File) result = Entry::Other;
            break;
        }
        const int next = openFolderAt(folder, parts[i]);
        // fd_ belongs to the object and must outlive the walk; only the folders opened on the way
        // are closed.
        if (folder != fd_) close(folder);
        folder = next;
        if (folder < 0) {
            // entryAt saw a folder, yet it could not be opened: it may have been replaced since,
            // or be unreadable. `folder` is now negative, which keeps the close after the loop
            // from touching it.
            result = Entry::Other;
            break;
        }
    }
    if (folder >= 0 && folder != fd_) close(folder);
    return result;
}

// `relative` needs at least one component, since parts.back() names the file. Folders made before
// a failure stay recorded in the object, for the destructor to remove.
bool TargetFolder::openStaged(const std::string& relative, std::string* error)
{
    const std::vector<std::string> parts = fileio::components(relative);
    std::string path = path_;
    // A duplicate of fd_ lets the loop close each folder it leaves without a special case for the
    // first, and gives the staged file a descriptor of its own.
    int folder = dup(fd_);
    if (folder < 0) {
        *error = "cannot open folder " + path_ + ": " + systemError(errno);
        return false;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        path = joinPath(path, parts[i]);
        if (mkdirat(folder, parts[i].c_str(), 0777) == 0) {
            // The record of a created folder needs its parent's descriptor until the clean-up,
            // while `folder` is closed a few lines below, so it gets a separate copy.
            const int parent = fcntl(folder, F_DUPFD_CLOEXEC, 0);
            if (parent >= 0) keepCreated(parent, std::string(), parts[i]);
        } else if (errno != EEXIST) {
            *error = "cannot create folder " + path + ": " + systemError(errno);
            close(folder);
            return false;
        }
        const int next = openFolderAt(folder, parts[i]);
        // close() may change errno, so the reason openat failed is saved first. An existing name
        // that mkdirat left alone is judged here too: ELOOP or ENOTDIR means it is a link or not a
        // folder.
        const int code = errno;
        close(folder);
        if (next < 0) {
            *error = code == ELOOP || code == ENOTDIR
                         ? "refusing to write through " + path + ": it is a link or not a folder"
                         : "cannot open folder " + path + ": " + systemError(code);
            return false;
        }
        folder = next;
    }
    const bool created =
        createStaged(folder, std::string(), parts.back(), joinPath(path, parts.back()), error);
    // Once createStaged succeeds the descriptor belongs to the staged entry, and closeFolders()
    // closes it; only after a failure is it still ours.
    if (!created) close(folder);
    return created;
}

// For "a/b" with no "a", the result is the single step (target folder, "a", unknown): the step is
// recorded before the attempt to open "a" fails and ends the loop.
std::vector<TargetFolder::Step> TargetFolder::reach(const std::string& relative)
{
    std::vector<Step> steps;
    const std::vector<std::string> parts = fileio::components(relative);
    int folder = fd_;
    for (size_t i = 0; i < parts.size() && folder >= 0; ++i) {
        struct stat st;
        if (fstat(folder, &st) != 0) break;
        Step step{fileio::identityOfStat(st), parts[i], FileIdentity()};
        if (fstatat(folder, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            step.entry = fileio::identityOfStat(st);
        }
        steps.push_back(step);
        if (i + 1 == parts.size()) break;
        const int next = openFolderAt(folder, parts[i]);
        if (folder != fd_) close(folder);
        folder = next;
    }
    if (folder >= 0 && folder != fd_) close(folder);
    return steps;
}

void TargetFolder::removeCreatedFolder(const Created& item)
{
    // AT_REMOVEDIR removes an empty folder only, so one that holds anything else stays. Folders
    // therefore have to be removed innermost first.
    unlinkat(item.folder, item.name.c_str(), AT_REMOVEDIR);
}

// Removal by removeCreatedFolder() works through these descriptors, so it must be over before they
// are closed.
void TargetFolder::closeFolders()
{
    for (Staged& item : staged_) close(item.placement.folder);
    for (Created& item : created_) close(item.folder);
    if (fd_ >= 0) close(fd_);
}
