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
bool registerBackdropClass(HINSTANCE instance, HICON icon);
bool createBackdropWindow(HINSTANCE instance);
void detachBackdropWindow();

// confirm.cpp: "do you really want to leave?", shared by the intro and finish dialogs.
// Non-zero means yes.
int confirmExit(HWND owner);
// Asks confirmExit over `dialog`; on Yes ends the dialog and leaves StageCancelled, on No
// leaves the dialog exactly as it was.
void leaveIfConfirmed(HWND dialog);

// intro.cpp, finish.cpp: the dialog procedures of IDD_INTRO and IDD_FINISH.
INT_PTR CALLBACK introDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK finishDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
