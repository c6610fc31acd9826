// The launcher's process entry, in place of the C runtime's start-up, which would bring
// along stdio, signals and exit handlers that nothing here uses. It hands WinMain what the
// runtime's start-up would and ends the process with WinMain's result.
#include <windows.h>

namespace {

// The command line without the program's name and the blanks after it. A name that opens
// with a double quote runs to the closing one, included; any other name runs to the first
// character at or below the blank.
char* argumentsOf(char* commandLine)
{
    unsigned char* p = reinterpret_cast<unsigned char*>(commandLine);
    if (*p == '"') {
        ++p;
        while (*p && *p != '"') ++p;
        if (*p == '"') ++p;
    } else {
        while (*p > ' ') ++p;
    }
    while (*p && *p <= ' ') ++p;
    return reinterpret_cast<char*>(p);
}

}  // namespace

// The loader calls the entry with whatever stack alignment it has.
extern "C" __attribute__((force_align_arg_pointer)) void launcherStartup()
{
    STARTUPINFOA startup;
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    const int showCommand =
        (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : SW_SHOWDEFAULT;
    ExitProcess(static_cast<UINT>(
        WinMain(GetModuleHandleA(NULL), NULL, argumentsOf(GetCommandLineA()), showCommand)));
}
