// Paths and errors of the wide-character Windows functions, for the Windows forms of the
// file layer. Private to io/.
#pragma once

#include <windows.h>

#include <string>

#include "io/platform.h"

namespace fileio {

std::wstring widen(const std::string& utf8);
std::string narrow(const wchar_t* wide);
// A path for the wide file functions: made absolute and given the \\?\ prefix, which
// lifts the MAX_PATH limit on the whole path (a deep game folder plus a member name of
// up to 219 characters can pass it). The prefix also turns off the translation of '/',
// so the separators are converted here. Device paths (\\.\NUL) are left as they are.
std::wstring nativePath(const std::string& utf8);
// GetLastError() in words, without the trailing period.
std::string lastWindowsError();
FileIdentity identityOfHandle(HANDLE handle);
// Opens an existing file or folder for nothing but its attributes.
HANDLE openForQuery(const std::wstring& native);

}  // namespace fileio
