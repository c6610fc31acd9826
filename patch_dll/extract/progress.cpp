#include "progress.h"

#include <commctrl.h>

#include "../resource.h"
#include "../state.h"
#include "extraction.h"
#include "worker.h"

HWND ProgressDialog;
HWND ProgressBar;
HANDLE WorkerThread;
unsigned ProgressScale;
int ProgressPosition;

namespace {

// A second handle to the worker, kept past the dialog (whose ID_EXTRACTION_DONE handler
// closes WorkerThread) so that the setup entry can wait for the thread's very end.
HANDLE WorkerExit;

void startWorker(HWND dialog)
{
    WorkerThread = CreateThread(nullptr, 0, extractionWorker, nullptr, 0, nullptr);
    if (WorkerThread == nullptr) {
        // Nothing would ever end the dialog: give up at once as a failed extraction.
        ExtractOk = 0;
        SetupStage = StageExtracted;
        EndDialog(dialog, 0);
        return;
    }
    if (!DuplicateHandle(GetCurrentProcess(), WorkerThread, GetCurrentProcess(), &WorkerExit,
                         SYNCHRONIZE, FALSE, 0)) {
        WorkerExit = nullptr;
    }
}

}  // namespace

int registerProgressClass()
{
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_PROGRESS_CLASS;
    return InitCommonControlsEx(&controls) ? 1 : 0;
}

void setProgressPercent(unsigned percent)
{
    const int position = progressPosition(percent, ProgressScale);
    ProgressPosition = position;
    SendMessageA(ProgressBar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

INT_PTR CALLBACK progressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        // Both handles are in place before the worker exists, so it always finds them.
        ProgressDialog = dialog;
        ProgressBar = GetDlgItem(dialog, IDC_PROGRESS);
        SendMessageA(ProgressBar, PBM_SETRANGE, 0, MAKELPARAM(0, ProgressRange));
        SendMessageA(ProgressBar, PBM_SETPOS, static_cast<WPARAM>(ProgressPosition), 0);
        startWorker(dialog);
        return TRUE;

    case WM_COMMAND:
        // Enter, Esc, Alt+F4 and the close box arrive here as IDOK or IDCANCEL and are
        // swallowed: the dialog ends only when the worker says it has finished.
        if (LOWORD(wParam) == ID_EXTRACTION_DONE) {
            CloseHandle(WorkerThread);
            WorkerThread = nullptr;
            SetupStage = StageExtracted;
            EndDialog(dialog, 0);
        }
        return TRUE;

    case WM_DESTROY:
        EndDialog(dialog, 0);
        return TRUE;

    default:
        return FALSE;
    }
}

void waitForExtractionWorker()
{
    if (WorkerExit == nullptr) {
        return;
    }
    WaitForSingleObject(WorkerExit, INFINITE);
    CloseHandle(WorkerExit);
    WorkerExit = nullptr;
}
