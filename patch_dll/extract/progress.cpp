// Placeholder until the progress dialog lands: ends at once as a finished extraction.
#include "progress.h"

#include "../resource.h"
#include "../state.h"

HWND ProgressDialog;
HWND ProgressBar;
HANDLE WorkerThread;
unsigned ProgressScale;
int ProgressPosition;

INT_PTR CALLBACK progressDialogProc(HWND dialog, UINT message, WPARAM, LPARAM)
{
    if (message == WM_INITDIALOG) {
        SetupStage = StageExtracted;
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

void setProgressPercent(unsigned) {}

void waitForExtractionWorker() {}
