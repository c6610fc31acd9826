// The extraction worker: the setup library's only secondary thread. It reads the archive
// region out of the launcher's file, writes every member into the game folder, moves the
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

// Makes InstallDir the current directory and installs the members of the archive region
// archive[0..archiveLength) relative to it. Returns 1 when every member is in place,
// 0 after any failure: InstallDir that cannot be entered (then nothing is written
// anywhere), a damaged directory or one that does not hold three members (the "er1" box,
// nothing written), a member that does not match `checksums` (when given: nothing
// written), or a member that was refused, did not decode to its size or could not be
// written (the others are still written).
int extractMembers(const BYTE* archive, DWORD archiveLength, const IntegrityBlock* checksums);
