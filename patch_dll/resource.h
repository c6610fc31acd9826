// Resource and command identifiers of the setup library.
#pragma once

// Dialogs
#define IDD_INTRO 102
#define IDD_PROGRESS 106
#define IDD_FINISH 107

// Icons and bitmaps
#define IDI_SETUP 105
#define IDB_SIDEBAR 108

// Controls: intro dialog
#define IDC_CANCEL 1000
#define IDC_NEXT 1001
#define IDC_PAGE_TEXT 1011
#define IDC_SEPARATOR 1022

// Controls: progress dialog
#define IDC_PROGRESS 1022

// Controls: finish dialog
#define IDC_DONE 1024
#define IDC_FINISH_CANCEL 1025
#define IDC_FINISH_BACK 1027
#define IDC_FINISH_TEXT 1028

// Commands
#define ID_EXTRACTION_DONE 2122
