// The extraction worker: the setup library's only secondary thread. It maps the archive
// region of the launcher's file, writes every member into the game folder, moves the
// progress bar after each one, records the outcome in ExtractOk and SetupStage, and then
// tells the progress dialog that it has finished.
#pragma once

#include <windows.h>

#include "archive.h"
#include "integrity.h"

// The members of this run, in directory order; filled once the directory has been
// accepted and not cleared afterwards.
extern MemberSlot MemberTable[ArchiveMemberCount];

// The thread's start routine; the parameter is not used. Always ends with exit code 0,
// after sending ID_EXTRACTION_DONE to ProgressDialog.
DWORD WINAPI extractionWorker(LPVOID parameter);
