/*
 * Turns a stored 1251 member name into a relative UTF-8 path, component by component, and puts the
 * outcome into words.
 */
#include "names/member_paths.h"

#include "names/cp1251.h"

// Relies on the caller having checked the name: empty components are not rejected here. After a
// failure *relative may hold the components before the bad one, and is not a usable path.
HostPathResult memberHostPath(const std::string& stored, size_t componentLimit,
                              std::string* relative)
{
    relative->clear();
    size_t start = 0;
    for (size_t i = 0; i <= stored.size(); ++i) {
        if (i < stored.size() && stored[i] != '\\' && stored[i] != '/') continue;
        std::string component;
        const Cp1251Result r = cp1251ToUtf8(stored.substr(start, i - start), &component);
        // r.offset counts from the component, so `start` is added: in "ab\" followed by 0x98, 3 +
        // 0 gives 3.
        if (!r.ok) return {HostPathUnassignedByte, start + r.offset, 0};
        if (componentLimit && component.size() > componentLimit) {
            return {HostPathComponentTooLong, start, component.size()};
        }
        if (!relative->empty()) *relative += '/';
        *relative += component;
        start = i + 1;
    }
    return {HostPathOk, 0, 0};
}

std::string hostPathText(const HostPathResult& result)
{
    switch (result.status) {
    case HostPathOk:
        return "ok";
    case HostPathUnassignedByte:
        return "byte 0x98 at " + std::to_string(result.offset) +
               " has no character in code page 1251";
    case HostPathComponentTooLong:
        return "the part of the name at byte " + std::to_string(result.offset) + " is " +
               std::to_string(result.length) + " bytes in UTF-8, over the " +
               std::to_string(HostComponentLimit) + " this system allows in a name";
    }
    return "unknown path status";
}
