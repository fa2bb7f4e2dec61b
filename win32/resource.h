// Identifiers of TrelvoUI.exe's resources and of the dialog's controls.
#pragma once

#define IDD_UPLOAD_DIALOG 102
#define IDS_SOCKETS_INIT_FAILED 103
#define IDI_APP_ICON 128
#define IDB_BACKGROUND 129
// The same picture drawn for 120, 144 and 192 dpi.
#define IDB_BACKGROUND_125 130
#define IDB_BACKGROUND_150 131
#define IDB_BACKGROUND_200 132

#define IDC_FILE_LIST 1000
#define IDC_USERNAME 1002
#define IDC_PASSWORD 1003
#define IDC_SAVE_LOGIN 1004
#define IDC_STATUS 1005
#define IDC_ACCOUNT_LINK 1006
#define IDC_PROGRESS 1007

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
