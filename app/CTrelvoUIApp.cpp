#include "app/CTrelvoUIApp.h"

#include "dialog/CTrelvoUIDlg.h"
#include "dialog/DesktopIdentity.h"
#include "upload/platform/Platform.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <algorithm>
#include <iostream>

namespace trelvo {
namespace {

// Qt keeps a reference to the count it is given for the life of the
// application; there is one application per process.
int& QtArgumentCount(int argc) {
    static int count = 0;
    count = std::min(argc, 1);
    return count;
}

bool HasScreen() {
    // The offscreen and minimal platforms have no one to read a message box.
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

} // namespace

CTrelvoUIApp::CTrelvoUIApp(int& argc, char** argv, std::vector<std::filesystem::path> filePaths)
    : QApplication(QtArgumentCount(argc), argv)
    , m_filePaths(std::move(filePaths)) {
    setApplicationVersion(QStringLiteral(TRELVO_VERSION));
    setWindowIcon(WindowIcon());
}

void RefuseUnusableServer(const EndpointSetting& server) {
    const std::string text = UnusableServerText(server);
    std::cerr << "TrelvoUI: " << text << '\n';
    if (HasScreen()) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("TrelvoUI"),
                        QString::fromStdString(text), QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
}

int CTrelvoUIApp::InitInstance(const LoginStore& loginStore, const EndpointSetting& server) {
    if (!server.usable()) {
        // Falling back to the real service would send a tester's login there in clear.
        RefuseUnusableServer(server);
        return UnusableServerExitStatus;
    }
    // Nothing in the socket start-up can fail here; a server that closes
    // early must only fail that upload, not end the process.
    platform::IgnoreBrokenPipe();

    CTrelvoUIDlg dialog(m_filePaths, loginStore, server.endpoint);
    dialog.exec();
    return 0;
}

} // namespace trelvo
