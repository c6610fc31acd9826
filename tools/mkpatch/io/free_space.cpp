#include "io/free_space.h"

#include <stdio.h>

std::string sizeText(uint64_t bytes)
{
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

bool checkRoom(const std::vector<RoomNeed>& needs, std::string* error)
{
    std::vector<FolderRoom> rooms(needs.size());
    std::vector<bool> known(needs.size());
    for (size_t i = 0; i < needs.size(); ++i) known[i] = folderRoom(needs[i].folder, &rooms[i]);
    for (size_t i = 0; i < needs.size(); ++i) {
        if (!known[i]) continue;
        // What every need on this file system takes together, this one's message naming
        // the others sharing it.
        uint64_t total = 0;
        std::string shared;
        for (size_t j = 0; j < needs.size(); ++j) {
            if (!known[j] || rooms[j].volume != rooms[i].volume) continue;
            total += needs[j].bytes;
            if (j != i) shared += ", and " + needs[j].what + " " + sizeText(needs[j].bytes);
        }
        if (total <= rooms[i].available) continue;
        const std::string folder = needs[i].folder.empty() ? "." : needs[i].folder;
        *error = "not enough room in " + folder + " for " + needs[i].what + ": about " +
                 sizeText(needs[i].bytes) + " needed" +
                 (shared.empty() ? "" : shared + " on the same disk: " + sizeText(total) + " in all") +
                 ", " + sizeText(rooms[i].available) + " free; " + needs[i].advice;
        return false;
    }
    return true;
}
