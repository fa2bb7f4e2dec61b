// The application object as the program starts it: the command line's files
// reach the one modal dialog, and the program's run ends when it closes.

#include "CTrelvoUIApp.h"
#include "CTrelvoUIDlg.h"
#include "DialogTestSupport.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <csignal>

using namespace trelvo;
using namespace trelvo::test;

namespace {

// The command line the application object is built with; it must outlive it.
std::vector<std::string> g_arguments;
std::vector<char*> g_argv;

} // namespace

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void runsTheDialogModallyWithTheCommandLinesFiles() {
        auto* app = qobject_cast<CTrelvoUIApp*>(QCoreApplication::instance());
        QVERIFY(app != nullptr);
        QCOMPARE(QCoreApplication::applicationVersion(), QString("1.0.0.1"));

        QStringList shownFiles;
        QStringList otherWindows;
        bool modal = false;
        // Looks at the dialog once it is up, then closes it as the user would.
        QTimer look;
        connect(&look, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<CTrelvoUIDlg*>(QApplication::activeModalWidget());
            if (dialog == nullptr) {
                return;
            }
            look.stop();
            modal = dialog->isModal();
            shownFiles = dialog->findChild<QLabel*>("IDC_FILE_LIST")->text().split('\n');
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (window != dialog && window->isVisible()) {
                    otherWindows << window->objectName();
                }
            }
            dialog->findChild<QPushButton*>("IDCANCEL")->click();
        });
        look.start(10);
        // Should the dialog never come up or never close, end its loop rather than hang.
        QTimer::singleShot(10'000, this, [] { QCoreApplication::exit(1); });
        const TempLoginStore login;
        QCOMPARE(app->InitInstance(login.store()), 0);

        QVERIFY(modal);
        QCOMPARE(shownFiles, QStringList({"Files to be uploaded:", "img_0042.jpg", "Ärger.jpg",
                                          "my photo.png", ""}));
        QCOMPARE(otherWindows, QStringList{});
        QVERIFY(QApplication::activeModalWidget() == nullptr);

        // A server that hangs up mid-request must fail that upload, not end the program.
        struct sigaction current {};
        QCOMPARE(::sigaction(SIGPIPE, nullptr, &current), 0);
        QVERIFY(current.sa_handler == SIG_IGN);
    }
};

int main(int argc, char** argv) {
    g_arguments = {argc > 0 ? argv[0] : "TrelvoUI", "/pictures/IMG_0042.JPG", "/pictures/Ärger.JPG",
                   "/pictures/My Photo.png"};
    for (auto& argument : g_arguments) {
        g_argv.push_back(argument.data());
    }
    g_argv.push_back(nullptr);
    int appArgc = static_cast<int>(g_arguments.size());
    CTrelvoUIApp app(appArgc, g_argv.data());
    StartupTest test;
    // QTest reads only the test's own options.
    return QTest::qExec(&test, argc, argv);
}

#include "StartupTest.moc"
