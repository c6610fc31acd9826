// The arguments of the commands that read a patch: list, verify and extract.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "commands/commands.h"

struct InspectArgs {
    std::string file;                // the first patch given
    std::vector<std::string> files;  // every patch given: list and verify take several
    bool json = false;
    bool force = false;
    std::string directory;
    std::string setupOut;
    std::string baseDir;  // --base (verify, extract): the old game folder
};

// Reads FILE (list and verify: FILE...) plus the options `command` allows; `help` is its --help text. Returns false
// when the command is done (*exitCode says how), as every command's parser does.
bool parseInspectArgs(const std::string& command, const char* help, const Arguments& args,
                      size_t first, InspectArgs* out, int* exitCode);
