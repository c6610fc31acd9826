// Response files: "@FILE" on the command line stands for the arguments FILE holds, so
// that a build script can pass long or many arguments without quoting them for a shell.
#pragma once

#include <string>
#include <vector>

// Every argument after the first (the program's name) that begins with '@' is replaced:
//  - "@FILE": by FILE's lines, one argument a line, as they are (no quoting: blanks are
//    part of the argument). A line ends at LF or CR LF; a UTF-8 byte-order mark at the
//    start is dropped; an empty line is skipped, so that a last line break or a blank
//    line between groups changes nothing.
//  - "@@TEXT", on the command line or as a line of a response file: the argument "@TEXT".
// A line of a response file that begins with a single '@' is an error: response files do
// not name other response files. A bare "@" is itself. False, with *error set, when a
// response file cannot be read (it must be a regular file of at most 1 MiB) or names
// another; that is wrong usage.
bool expandResponseFiles(const std::vector<std::string>& args, std::vector<std::string>* out,
                         std::string* error);
