#pragma once
// The application object: it runs the upload dialog as the program's only
// window, and the program ends when the dialog closes.

#include "login/LoginStore.h"

#include <QApplication>

namespace trelvo {

class CTrelvoUIApp : public QApplication {
    Q_OBJECT

public:
    // `argc` and `argv` must outlive the object, as for any QApplication.
    CTrelvoUIApp(int& argc, char** argv);

    // Shows the dialog modally with the command line's files and returns the
    // exit status once it has closed: 0, however the dialog ended.
    int InitInstance(const LoginStore& loginStore = LoginStore());

private:
    int& m_argc;
    char** m_argv;
};

} // namespace trelvo
