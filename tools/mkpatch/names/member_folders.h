// The folders a patch's members lie in. The patch creates no folder: a member whose folder
// the player's game folder lacks fails to install, so the build names them, and with the
// old game at hand checks that it holds them.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// The folder part of a stored name (code page 1251, '\' separated): "data\maps" for
// "data\maps\a.map", "" for a name in the game folder itself.
std::string memberFolder(const std::string& stored);

// The folders the game folder must hold for these stored names: each name's folder, once
// however many names lie in it (as Windows compares names: case and '/' against '\' do not
// count), and without one that another of them lies within ("data" beside "data\maps":
// holding the one, the game holds the other). In the order of the names.
// Pure: unit-tested on the build host.
std::vector<std::string> neededFolders(const std::vector<std::string>& stored);

// A stored folder as the build's messages show it: UTF-8, '/' separated, a '/' at its end.
std::string folderForDisplay(const std::string& stored);

// Whether `relative` (a UTF-8 path with '/' separators, as memberHostPath makes it) is a
// folder within `dir`, each part of it a folder (a link followed). If not, false with the
// first part that is missing or no folder in *firstLacking (a path within `dir`) and
// *isMissing telling which.
bool folderWithin(const std::string& dir, const std::string& relative, std::string* firstLacking,
                  bool* isMissing);
