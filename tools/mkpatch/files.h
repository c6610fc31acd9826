// The little the tool needs from the file system, for Linux and Windows alike. Paths are
// UTF-8 everywhere; on Windows they go through the wide-character functions, so that any
// name works whatever the ANSI code page.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// The command line as UTF-8 (on Windows taken from the wide command line, not argv).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Whether stderr is an interactive terminal (progress is shown only then).
bool stderrIsTerminal();

// A file opened for reading, with its size; closed by the destructor.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool open(const std::string& path, std::string* error);
    uint64_t size() const { return size_; }
    // Reads exactly `size` bytes from `offset`.
    bool readAt(uint64_t offset, void* buffer, size_t size, std::string* error);

private:
    FILE* file_ = nullptr;
    std::string path_;
    uint64_t size_ = 0;
};

// Reads a whole file of at most `limit` bytes.
bool readWholeFile(const std::string& path, uint64_t limit, std::vector<uint8_t>* data,
                   std::string* error);

// Writes data to `path` through a temporary file in the same folder, renamed over `path`
// only once everything is written and flushed; on any failure the temporary is removed
// and `path` is left as it was.
bool writeFileReplacing(const std::string& path, const uint8_t* data, size_t size,
                        std::string* error);

// Creates the folder `path` and any missing parents (following links: the caller chose
// the path).
bool makeDirectoryTree(const std::string& path, std::string* error);

// Creates base/relative and any missing folders between ('/'-separated). Refuses to go through a symbolic link (or
// junction) below `base`, so that nothing is written outside `base`.
bool makeDirectoriesUnder(const std::string& base, const std::string& relative,
                          std::string* error);

// "a/b" joined with "c" as "a/b/c" ('/' works on Windows too).
std::string joinPath(const std::string& dir, const std::string& name);
