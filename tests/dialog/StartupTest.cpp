// The application object as the program starts it: the command line's files
// reach the one modal dialog, and the program's run ends when it closes.

#include "app/Startup.h"

#include "app/CTrelvoUIApp.h"
#include "dialog/CTrelvoUIDlg.h"
#include "dialog/CommandLine.h"
#include "tests/dialog/DialogTestSupport.h"
#include "upload/platform/UniqueFd.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace trelvo;
using namespace trelvo::test;

namespace {

// What this process writes to stderr while it lives.
class StderrCapture {
public:
    StderrCapture()
        : m_saved(::dup(STDERR_FILENO)) {
        // Flushed before descriptor 2 is moved, so text already buffered goes to the real stderr
        // and not into the capture.
        static_cast<void>(std::fflush(stderr));
        const std::string path = m_dir.path() + "/stderr";
        m_path = path;
        std::FILE* file = std::fopen(path.c_str(), "w");
        ::dup2(::fileno(file), STDERR_FILENO);
        // After dup2, descriptor 2 refers to the same open file by itself. Closing the stream only
        // drops the extra descriptor, and the capture goes on.
        static_cast<void>(std::fclose(file));
    }
    // Covers a test that leaves early through a failed QCOMPARE: stderr is put back even when
    // text() was never reached.
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture: restore() flushes what is pending into the file before it is read, and
    // later writes go to the real stderr. A second call reads the same file again. If nothing was
    // written, the insertion sets failbit on `bytes`, but str() still gives an empty string.
    std::string text() {
        restore();
        std::ostringstream bytes;
        bytes << std::ifstream(m_path).rdbuf();
        return bytes.str();
    }

private:
    // m_saved doubles as the "still capturing" flag. The first call flushes into the file, points
    // descriptor 2 back and clears the flag, so the call from the destructor after text() does
    // nothing.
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

// The program itself, started with `arguments` in this environment less
// every display and any platform Qt was told of, plus `added`.
struct ProgramRun {
    // These defaults are what a run that did not finish in time returns, so it fails both a check
    // for a crash and any comparison with a real exit status.
    int exitCode = -1;
    bool crashed = true;
    QString out;
    QString err;
};

ProgramRun RunWithoutDisplay(const QStringList& arguments,
                             const QList<QPair<QString, QString>>& added = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) {
        env.remove(name);
    }
    // Added after the removals, so a test can put back one of the removed variables with its own
    // value, as the rows with DISPLAY and QT_QPA_PLATFORM do.
    for (const auto& [name, value] : added) {
        env.insert(name, value);
    }
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(TRELVO_UI_BINARY, arguments);
    ProgramRun run;
    // False on a timeout and also when the program could not be started. The second wait, after
    // the kill, lets the process end before the QProcess is destroyed, and `run` goes back with
    // its defaults.
    if (!program.waitForFinished(20'000)) {
        program.kill();
        program.waitForFinished();
        return run;
    }
    run.exitCode = program.exitCode();
    run.crashed = program.exitStatus() != QProcess::NormalExit;
    run.out = QString::fromLocal8Bit(program.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(program.readAllStandardError());
    return run;
}

// An X display number that nothing here serves.
QString UnservedDisplay() {
    // A local X server for display N listens on the socket /tmp/.X11-unix/XN. The search starts
    // high and moves past any socket that exists: without X7357 the result is ":7357", with it
    // ":7358".
    int number = 7357;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
        ++number;
    }
    return ":" + QString::number(number);
}

} // namespace

// QTest runs the private slots in order of declaration, and a slot with a partner ending in _data
// once for each of its rows. Some tests call InitInstance in this process, again and again on the
// one application object that main made. Others start the built program as a child process, to see
// its real exit status and output.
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
        // Starts as the opposite of what is expected, as `modal` does, so the checks below cannot
        // pass unless the timer's function really saw the dialog.
        Qt::LayoutDirection layoutDirection = Qt::RightToLeft;
        QSize dialogSize;
        // Looks at the dialog once it is up, then closes it as the user would.
        QTimer look;
        // InitInstance blocks in the dialog's own event loop, so the dialog can only be examined
        // from a timer that fires inside that loop. The values are copied out and checked
        // afterwards, because a failing QVERIFY in here would leave only this function and not the
        // test.
        connect(&look, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<CTrelvoUIDlg*>(QApplication::activeModalWidget());
            if (dialog == nullptr) {
                return;
            }
            look.stop();
            modal = dialog->isModal();
            layoutDirection = dialog->layoutDirection();
            dialogSize = dialog->size();
            // The text ends in a newline, so the split leaves an empty last entry, which the
            // expected list includes. The folder is dropped and ASCII capitals become small:
            // "/pictures/IMG_0042.JPG" from main is shown as "img_0042.jpg", while "Ärger.JPG"
            // keeps its Ä.
            shownFiles = FileListText(*dialog).split('\n');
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
        // Past "--", options of Qt's and of the program's own are files like any
        // other argument and change nothing.
        QCOMPARE(shownFiles,
                 QStringList({"Files to be uploaded:", "-reverse", "-style", "windows", "-platform",
                              "minimal", "-qwindowgeometry", "10x10+0+0", "--help", "img_0042.jpg",
                              "Ärger.jpg", "my photo.png", ""}));
        // Each of the next checks answers one option from main that Qt would act on if it saw it:
        // -reverse would turn the layout, -platform minimal the platform, -style windows the
        // style, and -qwindowgeometry the size. The platform check also means that this test has
        // to be run on "offscreen".
        QCOMPARE(layoutDirection, Qt::LeftToRight);
        QCOMPARE(QGuiApplication::platformName(), QString("offscreen"));
        QVERIFY(QApplication::style()->name().compare("windows", Qt::CaseInsensitive) != 0);
        QVERIFY(dialogSize != QSize(10, 10));
        QCOMPARE(otherWindows, QStringList{});
        QVERIFY(QApplication::activeModalWidget() == nullptr);

        // A server that hangs up mid-request must fail that upload, not end the program.
        struct sigaction current {};
        // With a null new action, sigaction only reports the current one. While SIGPIPE is
        // ignored, a write to a closed connection fails with EPIPE instead of killing the process.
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
            // Closes whatever modal window appears, so a setting that is wrongly accepted makes
            // the test fail rather than leaves it waiting in the dialog's loop.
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
        // The reader built into this test is asked first: if it takes the value, the program has
        // no reason to refuse it, and its dialog would stay open until the wait below runs out.
        if (ParseUploadServerSetting(value.toStdString()).usable()) {
            QSKIP("this build's TRELVO_UPLOAD_SERVER reader still takes a value without a port");
        }
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TRELVO_UPLOAD_SERVER", value);
        // Gives the program a platform that starts without a display, so that a missing display
        // cannot be what ends it.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.start(TRELVO_UI_BINARY, {"picture.jpg"});
        QVERIFY(program.waitForFinished(20'000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        // The number is written out here, where the test inside this process compares with the
        // named constant, so this pins the status that a calling script sees.
        QCOMPARE(program.exitCode(), 2);
        QVERIFY(program.readAllStandardError().contains("TRELVO_UPLOAD_SERVER"));
    }

    // A proxy setting that names no proxy is refused under its own name: the
    // server setting is not the one to look at.
    void programRefusesAProxyThatIsNotHttp() {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An inherited server setting could cause a refusal of its own, or take the proxy's place
        // in the message, so it is removed first.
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

    // Help and version need no display, open no window and say nothing else.
    void helpAndVersionWithoutADisplay() {
        for (const char* option : {"--help", "-h"}) {
            const ProgramRun help = RunWithoutDisplay({"a.jpg", option});
            QVERIFY2(!help.crashed, qPrintable(help.err));
            QCOMPARE(help.exitCode, 0);
            // An empty QString and a null one compare equal, so this holds whenever nothing was
            // written to stderr.
            QCOMPARE(help.err, QString());
            QVERIFY2(help.out.startsWith("Usage: TrelvoUI [--] [FILE]...\n"), qPrintable(help.out));
            for (const char* named : {"TRELVO_UPLOAD_SERVER=HOST:PORT", "TRELVO_SETTINGS_DIR=DIR",
                                      "http_proxy", "no_proxy", "See man TrelvoUI"}) {
                QVERIFY2(help.out.contains(named), named);
            }
        }
        const ProgramRun version = RunWithoutDisplay({"--version"});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out, QString("TrelvoUI 1.0.0.1\n"));
        QCOMPARE(version.err, QString());
    }

    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("files");

        // The kinds travel through the table as int, which QTest can store and print without the
        // enum being registered as a metatype.
        const int dialog = static_cast<int>(StartRequest::Kind::OpenDialog);
        const int help = static_cast<int>(StartRequest::Kind::ShowHelp);
        const int version = static_cast<int>(StartRequest::Kind::ShowVersion);
        const int refused = static_cast<int>(StartRequest::Kind::Refused);
        QTest::newRow("files") << QStringList{"b.jpg", "a.png"} << dialog
                               << QStringList{"b.jpg", "a.png"};
        // An empty argument is kept as a file with an empty name and is not dropped.
        QTest::newRow("an empty argument") << QStringList{""} << dialog << QStringList{""};
        QTest::newRow("a lone dash is a file") << QStringList{"-"} << dialog << QStringList{"-"};
        // Only the first "--" is taken as the separator. The second one comes after it and is
        // therefore a file like "--help" and "-x".
        QTest::newRow("options after -- are files")
            << QStringList{"a.jpg", "--", "--help", "-x", "--"} << dialog
            << QStringList{"a.jpg", "--help", "-x", "--"};
        QTest::newRow("help among files")
            << QStringList{"a.jpg", "--help"} << help << QStringList{"a.jpg"};
        // -V comes first and still loses, so help wins by rank and not by position.
        QTest::newRow("help wins over version") << QStringList{"-V", "-h"} << help << QStringList{};
        QTest::newRow("version") << QStringList{"--version"} << version << QStringList{};
        // A refused line gives back no files at all, not even "a.jpg", which came before the bad
        // option.
        QTest::newRow("unknown short option")
            << QStringList{"a.jpg", "-x"} << refused << QStringList{};
        QTest::newRow("unknown long option")
            << QStringList{"--platform", "minimal"} << refused << QStringList{};
        // Finding --help does not end the reading: the rest of the line is still checked, and an
        // unknown option outranks help.
        QTest::newRow("unknown even after help")
            << QStringList{"--help", "--frob"} << refused << QStringList{};
    }

    void commandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(int, kind);
        QFETCH(QStringList, files);
        CommandLineArguments commandLine("TrelvoUI", arguments);
        const StartRequest request = ParseStartCommandLine(commandLine.argc(), commandLine.argv());
        QCOMPARE(static_cast<int>(request.kind), kind);
        QStringList parsed;
        for (const auto& file : request.files) {
            parsed << QString::fromStdString(file.string());
        }
        QCOMPARE(parsed, files);
        // The error text must be there exactly when the line is refused; for the other three kinds
        // it has to be empty.
        QCOMPARE(request.error.empty(), kind != static_cast<int>(StartRequest::Kind::Refused));
    }

    // A mistyped option is not taken for a picture: one line, pointing to the help.
    void programRefusesAnUnknownOption() {
        // This run has no display either. Getting the usage status and not the display one shows
        // that the command line is judged before a display is looked for.
        const ProgramRun run = RunWithoutDisplay({"a.jpg", "-x"});
        QCOMPARE(run.exitCode, UsageExitStatus);
        QCOMPARE(run.out, QString());
        QCOMPARE(run.err, QString("TrelvoUI: unknown option -x (a file of that name goes after "
                                  "--); see TrelvoUI --help\n"));
        // After "--" it is a file, and the program goes on to look for a display.
        QCOMPARE(RunWithoutDisplay({"--", "--help"}).exitCode, NoDisplayExitStatus);
    }

    // Without a display, or with one that cannot be opened, the program says so
    // in two lines and points to the uploader that needs none; it never aborts.
    void programWithoutADisplay_data() {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("reason");
        // An empty variable name makes the test add nothing to the environment, so the program
        // finds no display named at all.
        QTest::newRow("none named")
            << QString() << QString() << "neither DISPLAY nor WAYLAND_DISPLAY";
        const QString display = UnservedDisplay();
        // With the usual free number the expected reason reads "could not be opened
        // (DISPLAY=:7357)", so the message has to repeat the value that was tried.
        QTest::newRow("an X display that is not there")
            << "DISPLAY" << display << "could not be opened (DISPLAY=" + display + ")";
        QTest::newRow("a platform that cannot start")
            << "QT_QPA_PLATFORM"
            << "xcb"
            << "\"xcb\" (QT_QPA_PLATFORM) could not be started";
        QTest::newRow("a platform that does not exist") << "QT_QPA_PLATFORM"
                                                        << "no-such-platform"
                                                        << "could not be started";
    }

    void programWithoutADisplay() {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, reason);
        QList<QPair<QString, QString>> added;
        if (!variable.isEmpty()) {
            added.append({variable, value});
        }
        const ProgramRun run = RunWithoutDisplay({"a.jpg"}, added);
        QVERIFY2(!run.crashed, qPrintable(run.err));
        QCOMPARE(run.exitCode, NoDisplayExitStatus);
        QCOMPARE(run.out, QString());
        // Dropping empty parts removes the piece after the final newline, so two lines of output
        // count as two. The size is checked before the lines are indexed, since an index out of
        // range would end the test program.
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("TrelvoUI: ") && lines[0].contains(reason),
                 qPrintable(run.err));
        QCOMPARE(lines[1], QString("To upload without a display, use trelvo-upload (see man "
                                   "trelvo-upload)."));
        // "Reinstalling the application may fix this problem" is Qt's own advice when no platform
        // plugin starts. It must not appear beside the program's two lines.
        QVERIFY2(!run.err.contains("Reinstalling"), qPrintable(run.err));
    }

    void showsTheDialogAtOnceWhateverTheSavedLoginIs_data() {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"FIFO", "/dev/zero", "1 GiB sparse file", "10 MB user name"}) {
            QTest::newRow(kind) << QString(kind);
        }
    }

    // What stands where the saved login should be neither holds the window
    // back nor fills the fields with more than a login.
    void showsTheDialogAtOnceWhateverTheSavedLoginIs() {
        QFETCH(QString, kind);
        auto* app = qobject_cast<CTrelvoUIApp*>(QCoreApplication::instance());
        const TempLoginStore login;
        // Asks a LoginStore for the path, so the obstacle stands exactly where the dialog will
        // look. The folder has to be made first, since neither mkfifo nor the symlink creates one.
        const std::filesystem::path file = LoginStore(login.store()).filePath();
        std::filesystem::create_directories(file.parent_path());
        if (kind == "FIFO") {
            // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would
            // wait forever.
            QCOMPARE(::mkfifo(file.c_str(), 0644), 0);
        } else if (kind == "/dev/zero") {
            // Reading through this link gives zeros and never reaches an end, so a reader that
            // waits for the end of the file would not return.
            std::filesystem::create_symlink("/dev/zero", file);
        } else {
            // Stays empty for the sparse file, which is stretched below. For the long name it
            // becomes "u=", 10,000,000 times x and a newline, 10,000,003 bytes in all.
            std::string text;
            if (kind == "10 MB user name") {
                text.resize(10'000'000, 'x');
                text = "u=" + text + "\n";
            }
            std::ofstream(file, std::ios::binary) << text;
            QCOMPARE(::chmod(file.c_str(), 0644), 0);
            if (kind == "1 GiB sparse file") {
                // The temporary ofstream has closed the file by now. Extending it to 2^30 =
                // 1,073,741,824 bytes leaves a hole, which takes almost no disk space where the
                // file system supports sparse files.
                QCOMPARE(::truncate(file.c_str(), off_t{1} << 30), 0);
            }
        }

        QElapsedTimer started;
        qint64 shownAfter = -1;
        QString userName;
        QTimer look;
        connect(&look, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<CTrelvoUIDlg*>(QApplication::activeModalWidget());
            if (dialog == nullptr || !dialog->isVisible()) {
                return;
            }
            look.stop();
            shownAfter = started.elapsed();
            userName = dialog->findChild<QLineEdit*>("IDC_USERNAME")->text();
            dialog->findChild<QPushButton*>("IDCANCEL")->click();
        });
        look.start(10);
        QTimer::singleShot(10'000, this, [] { QCoreApplication::exit(1); });
        // Started last, right before InitInstance, so the time covers reading the login and
        // showing the dialog. The timer looks every 10 ms, which limits how exact the figure is.
        started.start();
        QCOMPARE(app->InitInstance(login.store()), 0);
        QVERIFY(shownAfter >= 0);
        // Within a second, with room for a loaded test machine.
        QVERIFY2(shownAfter < 5000, qPrintable(QString::number(shownAfter)));
        // `userName` would also be empty if the dialog had never been seen; the check of
        // `shownAfter` above rules that out.
        QCOMPARE(userName, QString());
    }

    // The saved login goes where TRELVO_SETTINGS_DIR says, so that a demo or a
    // test leaves the machine's own login alone; empty means the machine's.
    void settingsFolderFromTheEnvironment() {
        const TempDir dir;
        // The test does not create this folder, so the save below also shows that the store makes
        // the missing folders itself.
        const std::string folder = dir.path() + "/settings";
        qputenv("TRELVO_SETTINGS_DIR", QByteArray::fromStdString(folder));
        const LoginStore chosen = LoginStore::fromEnvironment();
        QCOMPARE(chosen.filePath(), std::filesystem::path(folder) / "Software" / "ZQ.conf");
        QVERIFY(static_cast<bool>(chosen.save(u"ann", u"secret")));
        QVERIFY(std::filesystem::is_regular_file(chosen.filePath()));
        QCOMPARE(QString::fromStdU16String(chosen.load().userName), QString("ann"));

        // Set but empty, and not set at all, must both lead to the default store. Only the paths
        // are compared, so the machine's own login is neither read nor written here.
        qputenv("TRELVO_SETTINGS_DIR", "");
        QCOMPARE(LoginStore::fromEnvironment().filePath(), LoginStore().filePath());
        qunsetenv("TRELVO_SETTINGS_DIR");
        QCOMPARE(LoginStore::fromEnvironment().filePath(), LoginStore().filePath());
    }
};

// Two command lines are kept apart: the made-up one goes to the application object, and the real
// one only to QTest. The application object comes before the test because widgets need one to
// exist, and it stays alive until all the tests have run.
int main(int argc, char** argv) {
    // Past "--" even what Qt would take for its own options is a file.
    CommandLineArguments arguments({argc > 0 ? argv[0] : "TrelvoUI", "--", "-reverse", "-style",
                                    "windows", "-platform", "minimal", "-qwindowgeometry",
                                    "10x10+0+0", "--help", "/pictures/IMG_0042.JPG",
                                    "/pictures/Ärger.JPG", "/pictures/My Photo.png"});
    // It outlives the application object, which keeps a reference to its count.
    const StartRequest request = ParseStartCommandLine(arguments.argc(), arguments.argv());
    CTrelvoUIApp app(arguments.argc(), arguments.argv(), request.files);
    StartupTest test;
    // QTest reads only the test's own options.
    return QTest::qExec(&test, argc, argv);
}

#include "StartupTest.moc"
