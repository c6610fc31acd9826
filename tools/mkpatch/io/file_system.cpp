// The parts of the file layer that are the same on every system.
#include "io/file_system.h"

#include <errno.h>
#include <string.h>

// An unknown identity matches nothing, not even another unknown one, so two files that could not
// be identified are never taken for the same.
bool sameFile(const FileIdentity& a, const FileIdentity& b)
{
    return a.known && b.known && a.device == b.device && a.file == b.file;
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty()) return name;
    const char last = dir.back();
    if (last == '/' || last == '\\') return dir + name;
    return dir + "/" + name;
}

namespace fileio {

std::string systemError(int code) { return strerror(code); }

// Keeping the separator lets a name be appended directly: "a/b" gives "a/" and "/b" gives "/".
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
}

std::vector<std::string> components(const std::string& relative)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty pieces are dropped: "a//b/" gives "a" and "b".
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) parts.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool writeAll(FILE* f, const uint8_t* data, size_t size)
{
    return size == 0 || fwrite(data, 1, size, f) == size;
}

bool appendAtEnd(FILE* f, bool* reading, const uint8_t* data, size_t size)
{
    // On a failed seek the flag stays set, so the next append tries the seek again.
    if (*reading && fseek(f, 0, SEEK_END) != 0) return false;
    *reading = false;
    return writeAll(f, data, size);
}

// Sets the flag before seeking, so that the next append returns to the end even when this read
// fails.
bool readBackAt(FILE* f, bool* reading, uint64_t offset, void* buffer, size_t size)
{
    *reading = true;
    return size == 0 || (seek64(f, offset) == 0 && fread(buffer, 1, size, f) == size);
}

bool makeDirectoryTree(const std::string& path, std::vector<std::string>* made, std::string* error)
{
    bool madeOne = false;
    // Starts at 1 so that a leading separator yields no empty name; "a/b/c" tries "a", then "a/b".
    // A parent's failure is passed over, since the call for the whole path decides.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/' && path[i] != '\\') continue;
        if (makeDirectory(path.substr(0, i), &madeOne) && madeOne) made->push_back(path.substr(0, i));
    }
    if (!makeDirectory(path, &madeOne)) {
        *error = "cannot create folder " + path + ": " + systemError(errno);
        return false;
    }
    if (madeOne) made->push_back(path);
    return true;
}

}  // namespace fileio
