// Functions of the setup library's user interface, grouped by the file that defines them.
// The shared state they work on is in state.h.
#pragma once

#include <windows.h>

// setup.cpp: the entry, exported as "?a1@@YGHPAUHINSTANCE__@@0PADH@Z" (patch_dll.def).
extern "C" int WINAPI a1(HINSTANCE hostInstance, HINSTANCE previousInstance, char* commandLine,
                         int showCommand);
int lookupInstallDir();
int confirmGameInstalled(HWND owner);

// backdrop.cpp: the maximised, disabled window that owns every dialog.
extern const char BackdropClassName[];
extern const char SetupTitle[];  // "Тарвелин 2", also the intro dialog's caption
LRESULT CALLBACK backdropWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Each returns 1 on success, 0 on failure.
int registerBackdropClass(HINSTANCE instance, HICON icon);
int createBackdropWindow(HINSTANCE instance);
void detachBackdropWindow();

// confirm.cpp: "do you really want to leave?", shared by the intro and finish dialogs.
// Non-zero means yes.
int confirmExit(HWND owner);
// A yes/no message box's button as the setup's prompts report it: IDNO minus the button,
// so Yes (6) gives 1 and No (7) gives 0. A box that could not be shown (0) gives 7, which
// counts as yes.
int yesNoAnswer(int button);
// Asks confirmExit over `dialog`; on Yes ends the dialog and leaves StageCancelled, on No
// leaves the dialog exactly as it was.
void leaveIfConfirmed(HWND dialog);

// intro.cpp, finish.cpp: the dialog procedures of IDD_INTRO and IDD_FINISH.
INT_PTR CALLBACK introDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK finishDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
