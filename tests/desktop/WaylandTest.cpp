// The dialog as a native Wayland client of a real compositor (Weston): it
// draws, uploads to the stand-in, and the program names itself by its
// desktop entry's id, so the desktop ties its window to the launcher.

#include "dialog/CTrelvoUIDlg.h"
#include "dialog/DesktopIdentity.h"
#include "tests/dialog/DialogTestSupport.h"
#include "tests/support/RunningStandin.h"
#include "upload/UploadHost.h"

#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace trelvo;
using namespace trelvo::test;
using namespace std::chrono_literals;

namespace {

QString CompositorLog() {
    QFile log(qEnvironmentVariable("TRELVO_WESTON_LOG"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// The app ids in the log, for a failure's message.
QString AppIds(const QString& log) {
    QStringList ids;
    auto matches = QRegularExpression("set_app_id\\([^)]*\\)").globalMatch(log);
    while (matches.hasNext()) {
        ids << matches.next().captured(0);
    }
    return "app ids in the compositor's log: " + ids.join(", ");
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
        const TempDir dir;
        const std::string picture = MakeFile(dir, "Shore.JPG", 70'000);
        const MessageCloser closer;
        const TempLoginStore login;
        CTrelvoUIDlg dialog({picture}, login.store(), EndpointOf(server.endpoint()));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, 10'000));
        // The compositor knows the window by its caption; the dialog draws its picture.
        QTRY_VERIFY_WITH_TIMEOUT(
            CompositorLog().contains(QRegularExpression(
                "xdg_toplevel@\\d+\\.set_title\\(\"Upload pictures to my trelvo \\(")),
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
        // The program as a desktop starts it: its window's app id is the
        // desktop entry's name, and it hands the compositor buffers to show.
        const QRegularExpression appId(
            QString("xdg_toplevel@\\d+\\.set_app_id\\(\"%1\"\\)").arg(DesktopAppId));
        const QRegularExpression attach("wl_surface@\\d+\\.attach\\(wl_buffer");
        const qsizetype buffersBefore = CompositorLog().count(attach);
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TRELVO_UPLOAD_SERVER", "127.0.0.1:9");
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(TRELVO_UI_BINARY, QStringList());
        QVERIFY(program.waitForStarted(10'000));
        QTRY_VERIFY2_WITH_TIMEOUT(CompositorLog().contains(appId),
                                  qPrintable(AppIds(CompositorLog())), 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(CompositorLog().count(attach) > buffersBefore, 10'000);
        program.terminate();
        QVERIFY(program.waitForFinished(10'000));
    }
};

QTEST_MAIN(WaylandTest)
#include "WaylandTest.moc"
