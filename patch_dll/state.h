// The setup library's shared module-level state, defined in setup.cpp.
//
// Threads: the main thread writes InstallDir and HostInstance before the extraction
// worker starts; the worker only reads them. The worker writes ExtractOk, then
// SetupStage, then notifies the progress dialog with a synchronous SendMessage; the main
// thread reads both only after that dialog has ended, so the send orders the writes
// before the reads and no lock is needed.
#pragma once

#include <windows.h>

enum SetupStageValue {
    StageNone = 0,
    StageProceed = 1,    // the user accepted the intro; the extraction is to run
    StageExtracted = 2,  // the extraction worker has finished, successfully or not
    StageIntro = 3,      // the intro dialog is open
    StageCancelled = 4,  // the user confirmed leaving
    StageFinished = 5,   // Done was pressed on the finish dialog
};

const unsigned InstallDirSize = 500;

extern char InstallDir[InstallDirSize];  // the game's folder, code page 1251
extern int SetupStage;                   // a SetupStageValue
extern int ExtractOk;                    // 1 until the extraction fails
extern HINSTANCE HostInstance;           // the launcher's module: the container file
extern HINSTANCE SetupInstance;          // this library: icon and dialog templates
extern HWND BackdropWindow;              // owner of every dialog and message box
