// The file system calls the file classes share, behind one interface: file_system.cpp
// holds what is the same everywhere, platform_posix.cpp and platform_windows.cpp the
// forms of each system. Private to io/.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "io/platform.h"

#ifndef _WIN32
struct stat;
#endif

namespace fileio {

// The folder argument of the calls below that take one: on POSIX systems an open folder
// (names are then relative to it), on Windows always kWorkingFolder (names are paths).
extern const int kWorkingFolder;

std::string systemError(int code);
// The folder part of a path ("" for a bare name), with its trailing separator.
std::string folderOf(const std::string& path);
// The components of a '/'-separated relative path.
std::vector<std::string> components(const std::string& relative);

int seek64(FILE* f, uint64_t offset);
void sleepMilliseconds(unsigned milliseconds);
int currentProcessId();

bool writeAll(FILE* f, const uint8_t* data, size_t size);
bool flushToDisk(FILE* f);
// A file written at its end and read back anywhere through one FILE*: C asks for a seek
// between a read and a write that follows it, which *reading records the need of.
bool appendAtEnd(FILE* f, bool* reading, const uint8_t* data, size_t size);
bool readBackAt(FILE* f, bool* reading, uint64_t offset, void* buffer, size_t size);

// Creates the folder `path` and any missing parents, following links: the user chose
// the path. *made receives the folders that were missing, parents first.
bool makeDirectoryTree(const std::string& path, std::vector<std::string>* made, std::string* error);
// Makes the folder `path`: true when it is there now, *made telling whether it was
// missing.
bool makeDirectory(const std::string& path, bool* made);
// Removes an empty folder; one that is not empty stays.
void removeFolder(const std::string& path);
void removeFile(const std::string& path);

#ifndef _WIN32
FileIdentity identityOfStat(const struct stat& st);
#endif
// The identity of the folder `path`, or of what `name` in it is (not following a link).
FileIdentity identityOfFolder(const std::string& path);
FileIdentity identityIn(const std::string& folder, const std::string& name);
// Whether two names in one folder are one name to the file system: the same bytes on
// POSIX systems, the same up to case on Windows.
bool sameName(const std::string& a, const std::string& b);

// Opens `path` for reading, refusing anything but a regular file; the size and identity
// of what was opened. Messages begin with the path.
FILE* openRegularFile(const std::string& path, uint64_t* size, FileIdentity* identity,
                      std::string* error);
// A file without a name in the temporary folder, for reading and writing.
FILE* createScratch(std::string* error);
// The first `size` bytes (size > 0) of a file open for reading, mapped read-only; null
// when they cannot be, with *noRoom telling whether the address space was what lacked.
const uint8_t* mapForReading(FILE* f, uint64_t size, bool* noRoom, std::string* error);
void unmapView(const uint8_t* view, uint64_t size);

// What an output path names, once a link is followed (*target: the file written).
enum class OutputKind {
    Replaced,  // missing or a regular file: written under a temporary name, then renamed
    Straight,  // a device or FIFO: written as it is
};
bool examineOutput(const std::string& path, std::string* target, OutputKind* kind,
                   FileIdentity* existing, std::string* error);
// Opens an existing device or FIFO for writing.
FILE* openInPlace(const std::string& target);


// The clean-up list's side of a name (cleanup_list.cpp): the form a signal handler
// can remove without allocating.
#ifdef _WIN32
typedef wchar_t PathChar;
#else
typedef char PathChar;
#endif
std::basic_string<PathChar> nameForRemoval(const std::string& path);
// Removes the file or empty folder `name` (relative to `folder`); safe in a signal
// handler.
void removeInHandler(int folder, const PathChar* name, bool isFolder);

}  // namespace fileio
