#include "names/member_folders.h"

#include "io/platform.h"
#include "member_rules.h"
#include "names/cp1251.h"

namespace {

// Whether two stored names are one as Windows compares them.
bool sameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (foldMemberChar(a[i]) != foldMemberChar(b[i])) return false;
    }
    return true;
}

// Whether `inner` lies within `outer` ("data\maps" within "data"), as Windows compares.
bool liesWithin(const std::string& inner, const std::string& outer)
{
    return inner.size() > outer.size() && isMemberSeparator(inner[outer.size()]) &&
           sameName(inner.substr(0, outer.size()), outer);
}

}  // namespace

std::string memberFolder(const std::string& stored)
{
    for (size_t i = stored.size(); i > 0; --i) {
        if (isMemberSeparator(stored[i - 1])) return stored.substr(0, i - 1);
    }
    return std::string();
}

std::vector<std::string> neededFolders(const std::vector<std::string>& stored)
{
    std::vector<std::string> all;
    for (const std::string& name : stored) {
        const std::string folder = memberFolder(name);
        if (!folder.empty()) all.push_back(folder);
    }
    std::vector<std::string> needed;
    for (const std::string& folder : all) {
        bool implied = false;
        for (const std::string& other : all) implied = implied || liesWithin(other, folder);
        for (const std::string& kept : needed) implied = implied || sameName(kept, folder);
        if (!implied) needed.push_back(folder);
    }
    return needed;
}

std::string folderForDisplay(const std::string& stored)
{
    std::string text = cp1251ForDisplay(stored);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text + "/";
}

bool folderWithin(const std::string& dir, const std::string& relative, std::string* firstLacking,
                  bool* isMissing)
{
    for (size_t end = 0; end <= relative.size(); ++end) {
        if (end < relative.size() && relative[end] != '/') continue;
        const std::string part = joinPath(dir, relative.substr(0, end));
        const PathKind kind = pathKind(part);
        if (kind != PathKind::Folder) {
            *firstLacking = part;
            *isMissing = kind == PathKind::Missing;
            return false;
        }
    }
    return true;
}
