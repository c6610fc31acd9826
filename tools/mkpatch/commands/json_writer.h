// The little of JSON that `list --json` writes.
#pragma once

#include <string>

// `utf8` as a JSON string, quoted, with '"', '\\' and control characters escaped.
std::string jsonString(const std::string& utf8);
// The same, or null for an empty text.
std::string jsonOrNull(const std::string& text);
