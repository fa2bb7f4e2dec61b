// The dialog as a native Wayland client of a real compositor (Weston): it
// draws, uploads to the stand-in, and the program names itself by its
// desktop entry's id, so the desktop ties its window to the launcher.

#include "dialog/CTrelvoUIDlg.h"
#include "dialog/DesktopIdentity.h"
#include "tests/dialog/DialogTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RunningStandin.h"
#include "upload/UploadHost.h"

#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <csignal>

using namespace trelvo;
using namespace trelvo::test;
using namespace std::chrono_literals;

namespace {

QString CompositorLog() {
    QFile log(qEnvironmentVariable("TRELVO_WESTON_LOG"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

} // namespace

class WaylandTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QString("wayland"));
        QVERIFY(!qEnvironmentVariable("TRELVO_WESTON_LOG").isEmpty());
    }

    void theDialogDrawsAndUploads() {
        RunningStandin server(standin::DefaultMaxUploadBytes, 60s);
        server.addAccount("wayland-user", "wayland password");
        const ScopedEnv toServer(std::string(UploadServerVariable), server.endpoint());
        const TempDir dir;
        const std::string picture = MakeFile(dir, "Shore.JPG", 70'000);
        const MessageCloser closer;
        const TempLoginStore login;
        CTrelvoUIDlg dialog({picture}, login.store());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, 10'000));
        // The compositor knows the window by its caption; the dialog draws its picture.
        QTRY_VERIFY_WITH_TIMEOUT(
            CompositorLog().contains(QRegularExpression(
                R"(xdg_toplevel@\d+\.set_title\("Upload pictures to my trelvo \()")),
            10'000);
        const QImage shot = dialog.grab().toImage();
        QCOMPARE(shot.pixel(2, 2) & 0xFFFFFFu, dialog.background().pixel(2, 32) & 0xFFFFFFu);

        dialog.findChild<QLineEdit*>("IDC_USERNAME")->setText("wayland-user");
        dialog.findChild<QLineEdit*>("IDC_PASSWORD")->setText("wayland password");
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.findChild<QPushButton*>("IDOK")->click();
        QVERIFY(finished.wait(20'000));
        QCOMPARE(closer.texts(), QStringList{"Upload complete."});
        QCOMPARE(server.stored("wayland-user", "shore.jpg"), ReadFileBytes(picture));
    }

    void theProgramsWindowCarriesTheDesktopId() {
        // The installed program as a desktop starts it: its window's app id
        // is the desktop entry's name, and it draws a buffer of its own.
        ChildProcess program({TRELVO_UI_BINARY}, {{"TRELVO_UPLOAD_SERVER", "127.0.0.1:9"}});
        const QRegularExpression appId(
            QString(R"(xdg_toplevel@\d+\.set_app_id\("%1"\))").arg(DesktopAppId));
        QTRY_VERIFY_WITH_TIMEOUT(CompositorLog().contains(appId), 15'000);
        const QString log = CompositorLog();
        QVERIFY(!log.contains(QRegularExpression(R"(set_app_id\("TrelvoUI"\))")));
        QTRY_VERIFY_WITH_TIMEOUT(
            CompositorLog().count(QRegularExpression(R"(wl_surface@\d+\.attach\(wl_buffer)")) >
                log.count(QRegularExpression(R"(wl_surface@\d+\.attach\(wl_buffer)")),
            10'000);
        ::kill(program.pid(), SIGTERM);
        static_cast<void>(program.finish(10s));
    }
};

QTEST_MAIN(WaylandTest)
#include "WaylandTest.moc"
