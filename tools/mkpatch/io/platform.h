// What the tool needs of the system beyond its files, for Linux and Windows alike. Paths
// are UTF-8 everywhere; on Windows they go through the wide-character functions, so that
// any name works whatever the ANSI code page.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The command line as UTF-8 (on Windows taken from the wide command line, not argv).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Whether stderr is an interactive terminal (progress is shown only then).
bool stderrIsTerminal();
// The width of the terminal stderr is, in columns: 0 when unknown (not a terminal, or one
// that does not say), so that a line can fit it rather than wrap.
size_t stderrColumns();

// Which file an open file or an existing path is: device and inode on POSIX systems,
// volume serial number and file index on Windows. Two names of one file (a hard link, a
// symbolic link, "./a" and "a") have the same identity.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t file = 0;
    bool known = false;
};

bool sameFile(const FileIdentity& a, const FileIdentity& b);

// What a path names, a link followed: nothing (the name, or a folder on its way, is
// missing), a regular file, a folder, or anything else (a device, a FIFO, a socket, or a
// path that cannot be examined: opening it then says why).
enum class PathKind { Missing, File, Folder, Other };
PathKind pathKind(const std::string& path);

// "a/b" joined with "c" as "a/b/c" ('/' works on Windows too).
std::string joinPath(const std::string& dir, const std::string& name);
