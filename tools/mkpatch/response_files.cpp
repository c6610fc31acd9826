#include "response_files.h"

#include <stdint.h>

#include "io/input_file.h"

namespace {

const uint64_t kLargestResponseFile = uint64_t(1) << 20;

bool readLines(const std::string& path, std::vector<std::string>* out, std::string* error)
{
    InputFile file;
    std::vector<uint8_t> bytes;
    if (!file.open(path, kLargestResponseFile, error) || !file.readAll(&bytes, error)) {
        *error = "cannot read the response file @" + path + ": " + *error;
        return false;
    }
    std::string text(bytes.begin(), bytes.end());
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    size_t start = 0;
    size_t lineNumber = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.size() > 1 && line[0] == '@' && line[1] != '@') {
            *error = "the response file @" + path + ", line " + std::to_string(lineNumber) +
                     ", names another (" + line + "): response files do not nest; write '@" +
                     line + "' for an argument that begins with '@'";
            return false;
        }
        out->push_back(line[0] == '@' && line.size() > 1 ? line.substr(1) : line);
    }
    return true;
}

}  // namespace

bool expandResponseFiles(const std::vector<std::string>& args, std::vector<std::string>* out,
                         std::string* error)
{
    out->clear();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i == 0 || arg.size() < 2 || arg[0] != '@') {
            out->push_back(arg);
        } else if (arg[1] == '@') {
            out->push_back(arg.substr(1));
        } else if (!readLines(arg.substr(1), out, error)) {
            return false;
        }
    }
    return true;
}
