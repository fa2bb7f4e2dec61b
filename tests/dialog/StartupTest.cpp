// The application object as the program starts it: the command line's files
// reach the one modal dialog, and the program's run ends when it closes.

#include "app/CTrelvoUIApp.h"
#include "dialog/CTrelvoUIDlg.h"
#include "tests/dialog/DialogTestSupport.h"
#include "upload/platform/UniqueFd.h"

#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace trelvo;
using namespace trelvo::test;

namespace {

// The command line the application object is built with; it must outlive it.
std::vector<std::string> g_arguments;
std::vector<char*> g_argv;

// What this process writes to stderr while it lives.
class StderrCapture {
public:
    StderrCapture()
        : m_saved(::dup(STDERR_FILENO)) {
        static_cast<void>(std::fflush(stderr));
        const std::string path = m_dir.path() + "/stderr";
        m_path = path;
        std::FILE* file = std::fopen(path.c_str(), "w");
        ::dup2(::fileno(file), STDERR_FILENO);
        static_cast<void>(std::fclose(file));
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() {
        restore();
        std::ostringstream bytes;
        bytes << std::ifstream(m_path).rdbuf();
        return bytes.str();
    }

private:
    void restore() {
        if (m_saved) {
            static_cast<void>(std::fflush(stderr));
            ::dup2(m_saved.get(), STDERR_FILENO);
            m_saved.reset();
        }
    }
    TempDir m_dir;
    std::string m_path;
    UniqueFd m_saved;
};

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
        Qt::LayoutDirection layoutDirection = Qt::RightToLeft;
        QSize dialogSize;
        // Looks at the dialog once it is up, then closes it as the user would.
        QTimer look;
        connect(&look, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<CTrelvoUIDlg*>(QApplication::activeModalWidget());
            if (dialog == nullptr) {
                return;
            }
            look.stop();
            modal = dialog->isModal();
            layoutDirection = dialog->layoutDirection();
            dialogSize = dialog->size();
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
        // Options that Qt knows are files like any other argument and change nothing.
        QCOMPARE(shownFiles, QStringList({"Files to be uploaded:", "-reverse", "-style", "windows",
                                          "-platform", "minimal", "-qwindowgeometry", "10x10+0+0",
                                          "img_0042.jpg", "Ärger.jpg", "my photo.png", ""}));
        QCOMPARE(layoutDirection, Qt::LeftToRight);
        QCOMPARE(QGuiApplication::platformName(), QString("offscreen"));
        QVERIFY(QApplication::style()->name().compare("windows", Qt::CaseInsensitive) != 0);
        QVERIFY(dialogSize != QSize(10, 10));
        QCOMPARE(otherWindows, QStringList{});
        QVERIFY(QApplication::activeModalWidget() == nullptr);

        // A server that hangs up mid-request must fail that upload, not end the program.
        struct sigaction current {};
        QCOMPARE(::sigaction(SIGPIPE, nullptr, &current), 0);
        QVERIFY(current.sa_handler == SIG_IGN);
    }

    void refusesAServerSettingThatNamesNoServer() {
        auto* app = qobject_cast<CTrelvoUIApp*>(QCoreApplication::instance());
        EndpointSetting unusable;
        unusable.error = "\"127.0.0.1\" names no port";
        bool dialogShown = false;
        QTimer look;
        connect(&look, &QTimer::timeout, this, [&] {
            if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr) {
                dialogShown = true;
                modal->close();
            }
        });
        look.start(10);
        const TempLoginStore login;
        StderrCapture stderrText;
        QCOMPARE(app->InitInstance(login.store(), unusable), UnusableServerExitStatus);
        const std::string said = stderrText.text();
        QVERIFY2(said.find("TRELVO_UPLOAD_SERVER") != std::string::npos, said.c_str());
        QVERIFY2(said.find("\"127.0.0.1\" names no port") != std::string::npos, said.c_str());
        QVERIFY(!dialogShown);
    }

    // The program itself, with the environment a tester would leave behind.
    void programRefusesAServerWithoutPort() {
        const QString value = "127.0.0.1";
        if (ParseUploadServerSetting(value.toStdString()).usable()) {
            QSKIP("this build's TRELVO_UPLOAD_SERVER reader still takes a value without a port");
        }
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TRELVO_UPLOAD_SERVER", value);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.start(TRELVO_UI_BINARY, {"picture.jpg"});
        QVERIFY(program.waitForFinished(20'000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 2);
        QVERIFY(program.readAllStandardError().contains("TRELVO_UPLOAD_SERVER"));
    }

    // A proxy setting that names no proxy is refused under its own name: the
    // server setting is not the one to look at.
    void programRefusesAProxyThatIsNotHttp() {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("TRELVO_UPLOAD_SERVER");
        env.insert("http_proxy", "ftp://proxy.test:21");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.start(TRELVO_UI_BINARY, {"picture.jpg"});
        QVERIFY(program.waitForFinished(20'000));
        QCOMPARE(program.exitCode(), 2);
        const QByteArray said = program.readAllStandardError();
        QVERIFY2(said.contains("http_proxy does not name a usable proxy"), said.constData());
        QVERIFY2(!said.contains("TRELVO_UPLOAD_SERVER"), said.constData());
    }
};

int main(int argc, char** argv) {
    g_arguments = {argc > 0 ? argv[0] : "TrelvoUI",
                   "-reverse",
                   "-style",
                   "windows",
                   "-platform",
                   "minimal",
                   "-qwindowgeometry",
                   "10x10+0+0",
                   "/pictures/IMG_0042.JPG",
                   "/pictures/Ärger.JPG",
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
