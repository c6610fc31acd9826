// The question both the intro and the finish dialog ask before the user leaves the setup.
#include "setup.h"

#include "state.h"

namespace {

const char ConfirmExitText[] =  // "Вы действительно хотите выйти?"
    "\xC2\xFB \xE4\xE5\xE9\xF1\xF2\xE2\xE8\xF2\xE5\xEB\xFC\xED\xEE \xF5\xEE\xF2\xE8\xF2\xE5 "
    "\xE2\xFB\xE9\xF2\xE8?";
const char ConfirmExitCaption[] =  // "Подтверждение"
    "\xCF\xEE\xE4\xF2\xE2\xE5\xF0\xE6\xE4\xE5\xED\xE8\xE5";

}  // namespace

int yesNoAnswer(int button)
{
    return IDNO - button;
}

// A box that cannot be shown counts as yes: leaving is then taken as confirmed rather
// than trapping the user in the dialog.
int confirmExit(HWND owner)
{
    return yesNoAnswer(
        MessageBoxA(owner, ConfirmExitText, ConfirmExitCaption, MB_YESNO | MB_ICONQUESTION));
}

void leaveIfConfirmed(HWND dialog)
{
    if (confirmExit(dialog)) {
        EndDialog(dialog, 0);
        SetupStage = StageCancelled;
    }
}
