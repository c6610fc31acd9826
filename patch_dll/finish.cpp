// The finish dialog (IDD_FINISH): the last window of a successful setup. Its text and
// its two disabled buttons come from the template as they stand; Done is the only live
// button.
#include "setup.h"

#include "resource.h"
#include "state.h"

namespace {

void finish(HWND dialog)
{
    SetupStage = StageFinished;
    EndDialog(dialog, 0);
}

}  // namespace

INT_PTR CALLBACK finishDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;  // the focus goes to the only enabled tab stop: Done
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_DONE:
        case IDOK:  // Enter, where the platform reports it as the dialog's default (Wine)
            finish(dialog);
            return TRUE;
        case IDCANCEL:
            // The files are in place whatever the answer: leaving here undoes nothing.
            leaveIfConfirmed(dialog);
            return TRUE;
        default:
            return FALSE;
        }
    case WM_DESTROY:
        EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}
