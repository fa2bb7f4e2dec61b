#include "CTrelvoUIApp.h"

#include "CTrelvoUIDlg.h"
#include "CommandLine.h"
#include "platform/Platform.h"

namespace trelvo {

CTrelvoUIApp::CTrelvoUIApp(int& argc, char** argv)
    : QApplication(argc, argv)
    , m_argc(argc)
    , m_argv(argv) {
    setApplicationVersion(QStringLiteral(TRELVO_VERSION));
    setWindowIcon(QIcon(QStringLiteral(":/res/TrelvoUI.ico")));
}

int CTrelvoUIApp::InitInstance(const LoginStore& loginStore) {
    // Nothing in the socket start-up can fail here; a server that closes
    // early must only fail that upload, not end the process.
    platform::IgnoreBrokenPipe();

    // QApplication has taken its own options (-platform, -style, ...) out of
    // argv; the rest are the files.
    CTrelvoUIDlg dialog(CommandLineFilePaths(m_argc, m_argv), loginStore);
    dialog.exec();
    return 0;
}

} // namespace trelvo
