// The arguments of the commands that work on one packed stream: pack and unpack.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "packing/pack_settings.h"

struct StreamArgs {
    std::string in;
    std::string out;
    PackSettings pack;
    uint64_t size = 0;
    bool hasSize = false;
    bool sync = false;  // --sync: OUT flushed to disk before it is put in place
    // -v: the summary even when stderr is no terminal. A script that packs a folder reads
    // nothing from a success, as of gzip.
    bool verbose = false;
};

// IN and OUT, plus the packing options for pack or --size for unpack; `help` is the
// command's --help text. Returns false when the command is done (*exitCode says how), as
// every command's parser does.
// Reads all of standard input, at most `limit` bytes; false, with *error set, when it
// cannot or there is more.
bool readStandardInput(std::vector<uint8_t>* bytes, uint64_t limit, std::string* error);

bool parseStreamArgs(const std::string& command, const char* help, const Arguments& args,
                     size_t first, StreamArgs* out, int* exitCode);
