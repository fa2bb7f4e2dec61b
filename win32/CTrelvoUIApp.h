#pragma once
// The application object of TrelvoUI.exe: prepares the common controls and
// Windows Sockets, runs the upload dialog modally, and ends the program when
// the dialog closes.

#include <windows.h>

namespace trelvo::win32 {

class CTrelvoUIApp {
public:
    // FALSE on every path: the program ends once the dialog has closed.
    BOOL InitInstance();

    // 2 when TRELVO_UPLOAD_SERVER names no usable server, else 0.
    int ExitStatus() const { return m_exitStatus; }

private:
    int m_exitStatus = 0;
};

} // namespace trelvo::win32
