// The dialog on a real X display with a window manager, driven by real key
// events from xdotool: what the offscreen platform cannot show, where the
// focus goes as windows are activated.

#include "dialog/CTrelvoUIDlg.h"
#include "tests/dialog/DialogTestSupport.h"
#include "upload/UploadHost.h"

#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace trelvo;
using namespace trelvo::test;
using namespace std::chrono_literals;

namespace {

const std::string LoginRejected = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nTGERROR";

// Sends key events with xdotool and waits until it has sent them all.
bool Xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.start("xdotool", arguments);
    if (!tool.waitForFinished(10'000)) {
        return false;
    }
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

QString WindowId(const QWidget& window) {
    return QString::number(window.winId());
}

} // namespace

class WindowManagerTest : public QObject {
    Q_OBJECT

private slots:
    void enterAfterAClosedMessageRetries_data() {
        QTest::addColumn<bool>("toTheWindow");
        // Sent to the window, as assistive tools and remote desktops send
        // them, or typed.
        QTest::newRow("the message closed by a typed key") << false;
    }

    void enterAfterAClosedMessageRetries() {
        QFETCH(bool, toTheWindow);
        Behaviour rejecting;
        rejecting.reply = LoginRejected;
        LoopbackServer server(rejecting);
        const TempDir files;
        const TempLoginStore login;
        CTrelvoUIDlg dialog({MakeFile(files, "a.jpg", 100)}, login.store(),
                            server.uploadEndpoint());
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.findChild<QLineEdit*>("IDC_USERNAME")->setText(QStringLiteral("alice"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog, 10'000));
        QCOMPARE(QApplication::focusWidget(), dialog.findChild<QWidget*>("IDOK"));

        // A message box runs its own loop: what happens while one is up is
        // done from this watch. Enter closes the first message; once the
        // dialog is idle and active again, the next Enter typed must retry.
        // The retry's message is clicked away.
        const QString dialogWindow = WindowId(dialog);
        QStringList messages;
        QProcess closeKey;
        QProcess retryKey;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                const bool idle = !messages.isEmpty() && !dialog.isUploadRunning();
                if (idle && retryKey.state() == QProcess::NotRunning && messages.size() == 1 &&
                    dialog.isActiveWindow() && retryKey.program().isEmpty()) {
                    retryKey.start("xdotool", {"key", "Return"});
                }
                return;
            }
            if (!box->isVisible() || box->property("seen").toBool() ||
                (messages.isEmpty() && !box->isActiveWindow())) {
                return;
            }
            box->setProperty("seen", true);
            messages << box->text();
            if (messages.size() == 1) {
                closeKey.start("xdotool", toTheWindow ? QStringList{"key", "--window",
                                                                    WindowId(*box), "Return"}
                                                      : QStringList{"key", "Return"});
            } else {
                box->button(QMessageBox::Ok)->click();
            }
        });
        watch.start(5);

        // Enter: the run starts and its file is refused with a message.
        QVERIFY(Xdotool({"key", "--window", dialogWindow, "Return"}));
        static_cast<void>(QTest::qWaitFor(
            [&] { return server.connections() >= 2 || !finished.isEmpty(); }, 20000));
        QVERIFY2(finished.isEmpty(), "Enter closed the dialog instead of retrying");
        QVERIFY2(server.connections() >= 2,
                 qPrintable(QString("messages %1, running %2, retry key %3, focus %4")
                                .arg(messages.join('|'))
                                .arg(dialog.isUploadRunning())
                                .arg(retryKey.program())
                                .arg(QApplication::focusWidget() != nullptr
                                         ? QApplication::focusWidget()->objectName()
                                         : QString("none"))));
        QTRY_VERIFY2_WITH_TIMEOUT(messages.size() == 2 && !dialog.isUploadRunning(),
                                  qPrintable(messages.join('|') + " running " +
                                             QString::number(dialog.isUploadRunning())),
                                  10'000);
        QCOMPARE(messages,
                 QStringList({"Invalid username or password", "Invalid username or password"}));
        QCOMPARE(server.connections(), std::size_t{2});
        // xdotool may complain of the box's window, gone once Enter closed it.
        QVERIFY(closeKey.state() == QProcess::NotRunning || closeKey.waitForFinished(5'000));
        QVERIFY(retryKey.state() == QProcess::NotRunning || retryKey.waitForFinished(5'000));
    }
};

QTEST_MAIN(WindowManagerTest)
#include "WindowManagerTest.moc"
