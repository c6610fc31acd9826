// The progress dialog (IDD_PROGRESS): starts the extraction worker when it opens, shows
// its progress, and ends when the worker reports that it has finished.
#pragma once

#include <windows.h>

// Progress dialog state, defined in progress.cpp.
extern HWND ProgressDialog;       // the open dialog; the worker's final notification goes here
extern HWND ProgressBar;          // its IDC_PROGRESS control
extern HANDLE WorkerThread;       // the extraction worker
extern unsigned ProgressScale;    // set to 100 by the worker when it starts
extern int ProgressPosition;      // the bar's latest position, 0 to 1000

// Registers the progress bar's window class (msctls_progress32) with the common controls,
// which the dialog template needs before it can be created. The setup entry calls it
// before it shows IDD_PROGRESS (never from DllMain, where calling into another library
// is unsafe). Returns 1 on success.
int registerProgressClass();

INT_PTR CALLBACK progressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Moves the bar to percent of its range (0..1000); called on the worker thread, and
// returns once the bar has taken the position.
void setProgressPercent(unsigned percent);

// Returns once the extraction worker thread, if one was started, has ended, so that no
// code of this library runs after the setup entry returns. Called by the entry before it
// returns; a no-op when no worker ran.
void waitForExtractionWorker();
