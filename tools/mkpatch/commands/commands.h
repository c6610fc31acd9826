// The mkpatch commands. Each takes the whole command line (UTF-8) and the index of its
// first own argument, prints its own messages and returns the process's exit code.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

typedef std::vector<std::string> Arguments;

int runBuild(const Arguments& args, size_t first);
int runList(const Arguments& args, size_t first);
int runVerify(const Arguments& args, size_t first);
int runExtract(const Arguments& args, size_t first);
int runPack(const Arguments& args, size_t first);
int runUnpack(const Arguments& args, size_t first);
