// The intro dialog (IDD_INTRO): one page that says what is about to be installed. Next
// gives consent; Cancel, Esc and the close box ask before leaving. Its outcome reaches
// the entry only through SetupStage.
#include "setup.h"

#include "resource.h"
#include "state.h"

namespace {

// "Эта программа установит патч для игры "Тарвелин 2".
//
//  Нажмите кнопку "Далее" для начала установки или кнопку "Отмена", для выхода из
//  программы."
const char IntroPageText[] =
    "\xDD\xF2\xE0 \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE0 \xF3\xF1\xF2\xE0\xED\xEE\xE2\xE8\xF2 "
    "\xEF\xE0\xF2\xF7 \xE4\xEB\xFF \xE8\xE3\xF0\xFB \"\xD2\xE0\xF0\xE2\xE5\xEB\xE8\xED 2\".\n\n"
    "\xCD\xE0\xE6\xEC\xE8\xF2\xE5 \xEA\xED\xEE\xEF\xEA\xF3 \"\xC4\xE0\xEB\xE5\xE5\" \xE4\xEB\xFF "
    "\xED\xE0\xF7\xE0\xEB\xE0 \xF3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE8 \xE8\xEB\xE8 "
    "\xEA\xED\xEE\xEF\xEA\xF3 \"\xCE\xF2\xEC\xE5\xED\xE0\", \xE4\xEB\xFF \xE2\xFB\xF5\xEE\xE4\xE0 "
    "\xE8\xE7 \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xFB.";

void proceed(HWND dialog)
{
    ShowWindow(GetDlgItem(dialog, IDC_PAGE_TEXT), SW_HIDE);
    SetupStage = StageProceed;
    EndDialog(dialog, 0);
}

}  // namespace

INT_PTR CALLBACK introDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG: {
        SetupStage = StageIntro;
        SetWindowTextA(dialog, SetupTitle);
        HWND page = GetDlgItem(dialog, IDC_PAGE_TEXT);
        ShowWindow(page, SW_SHOWNORMAL);
        SetWindowTextA(page, IntroPageText);
        return TRUE;  // the focus goes to the first tab stop: Next
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_NEXT:
            proceed(dialog);
            return TRUE;
        case IDC_CANCEL:
        case IDCANCEL:
            leaveIfConfirmed(dialog);
            return TRUE;
        case IDOK:
            // Enter presses the focused button. Windows makes a focused push button the
            // default one and reports Enter with its id; Wine leaves the dialog's default,
            // IDOK, in place, which then stands for the button that has the focus.
            if (GetFocus() == GetDlgItem(dialog, IDC_CANCEL)) {
                leaveIfConfirmed(dialog);
            } else {
                proceed(dialog);
            }
            return TRUE;
        default:
            return FALSE;
        }
    case WM_DESTROY:
        // A dialog destroyed by other means still ends its modal loop; SetupStage then
        // stays StageIntro and the setup ends.
        EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}
