// The setup library's entry and the run of one setup: the installation directory from
// the registry, the backdrop window, then the intro, progress and finish dialogs.
//
// Every text shown is in code page 1251 and passed to the ANSI functions; the escapes
// below are those bytes, with the text itself in the comment beside it.
#include "setup.h"

#include "extract/progress.h"
#include "install_path.h"
#include "resource.h"
#include "state.h"

char InstallDir[InstallDirSize] =
    "C:\\Program Files\\\xD2\xE0\xF0\xE2\xE5\xEB\xE8\xED 2";  // C:\Program Files\Тарвелин 2
int SetupStage = StageNone;
int ExtractOk = 1;
HINSTANCE HostInstance;
HINSTANCE SetupInstance;
HWND BackdropWindow;

namespace {

const char GameKey[] = "SOFTWARE\\Varnholt\\Steelhaven II";
const char InstallPathValue[] = "InstallPath";

// "Предупреждение"
const char WarningCaption[] = "\xCF\xF0\xE5\xE4\xF3\xEF\xF0\xE5\xE6\xE4\xE5\xED\xE8\xE5";
// "В реестре отсутсвует информация об игре. Вы уверены, что игра "Тарвелин 2"
// установлена на ваш компьютер?"
const char NotInstalledText[] =
    "\xC2 \xF0\xE5\xE5\xF1\xF2\xF0\xE5 \xEE\xF2\xF1\xF3\xF2\xF1\xE2\xF3\xE5\xF2 "
    "\xE8\xED\xF4\xEE\xF0\xEC\xE0\xF6\xE8\xFF \xEE\xE1 \xE8\xE3\xF0\xE5. \xC2\xFB "
    "\xF3\xE2\xE5\xF0\xE5\xED\xFB, \xF7\xF2\xEE \xE8\xE3\xF0\xE0 "
    "\"\xD2\xE0\xF0\xE2\xE5\xEB\xE8\xED 2\" \xF3\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED\xE0 "
    "\xED\xE0 \xE2\xE0\xF8 \xEA\xEE\xEC\xEF\xFC\xFE\xF2\xE5\xF0?";
// "Ошибка"
const char ErrorCaption[] = "\xCE\xF8\xE8\xE1\xEA\xE0";
// "Произошла ошибка. Попробуйте переустановить игру и патч."
const char ExtractionFailedText[] =
    "\xCF\xF0\xEE\xE8\xE7\xEE\xF8\xEB\xE0 \xEE\xF8\xE8\xE1\xEA\xE0. "
    "\xCF\xEE\xEF\xF0\xEE\xE1\xF3\xE9\xF2\xE5 \xEF\xE5\xF0\xE5\xF3\xF1\xF2\xE0\xED\xEE\xE2"
    "\xE8\xF2\xFC \xE8\xE3\xF0\xF3 \xE8 \xEF\xE0\xF2\xF7.";

// The game's installer is a 32-bit program, so its key lives in the registry's 32-bit
// view, which a 64-bit build has to ask for.
#ifdef _WIN64
const REGSAM GameKeyAccess = KEY_READ | KEY_WOW64_32KEY;
#else
const REGSAM GameKeyAccess = KEY_READ;
#endif

INT_PTR runDialog(int templateId, DLGPROC procedure)
{
    return DialogBoxParamA(SetupInstance, MAKEINTRESOURCEA(templateId), BackdropWindow,
                           procedure, 0);
}

}  // namespace

int lookupInstallDir()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, GameKey, 0, GameKeyAccess, &key) != ERROR_SUCCESS) {
        return 0;
    }
    // Read aside first: whatever the value holds, InstallDir keeps the default unless it
    // is a path that fits.
    BYTE value[InstallDirSize];
    DWORD type = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExA(key, InstallPathValue, NULL, &type, value, &size) == ERROR_SUCCESS) {
        acceptInstallPath(type, value, size, InstallDir, InstallDirSize);
    }
    RegCloseKey(key);
    return 1;
}

int confirmGameInstalled(HWND owner)
{
    return yesNoAnswer(
        MessageBoxA(owner, NotInstalledText, WarningCaption, MB_YESNO | MB_ICONQUESTION));
}

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) SetupInstance = module;
    return TRUE;
}

extern "C" int WINAPI a1(HINSTANCE hostInstance, HINSTANCE, char*, int)
{
    if (!lookupInstallDir() && !confirmGameInstalled(NULL)) return -1;

    HostInstance = hostInstance;
    HICON icon = static_cast<HICON>(
        LoadImageA(SetupInstance, MAKEINTRESOURCEA(IDI_SETUP), IMAGE_ICON, 0, 0, 0));
    if (!registerBackdropClass(HostInstance, icon) || !createBackdropWindow(HostInstance)) {
        if (icon) DestroyIcon(icon);
        return 0;
    }
    ShowWindow(BackdropWindow, SW_SHOWMAXIMIZED);
    UpdateWindow(BackdropWindow);

    runDialog(IDD_INTRO, introDialogProc);
    if (SetupStage == StageProceed) {
        // The progress dialog's bar is a common control: its class must exist first.
        // Without it the dialog cannot open and nothing is written; the player is then
        // told that the patch was not installed rather than left without a word.
        if (registerProgressClass()) runDialog(IDD_PROGRESS, progressDialogProc);
        if (SetupStage != StageExtracted) ExtractOk = 0;
        if (ExtractOk) {
            runDialog(IDD_FINISH, finishDialogProc);
        } else {
            MessageBoxA(BackdropWindow, ExtractionFailedText, ErrorCaption, MB_OK | MB_ICONHAND);
        }
    }

    // The launcher unloads this library as soon as we return: no thread of ours may still
    // be running, and the backdrop, which outlives the library, must not call back into it.
    waitForExtractionWorker();
    detachBackdropWindow();
    if (icon) DestroyIcon(icon);
    return 0;
}
