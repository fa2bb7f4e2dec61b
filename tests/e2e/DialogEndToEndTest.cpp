// The upload dialog, offscreen, against trelvo-standin on loopback.

#include "dialog/CTrelvoUIDlg.h"
#include "tests/dialog/DialogTestSupport.h"
#include "tests/e2e/PictureSet.h"
#include "upload/UploadHost.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace trelvo;
using namespace trelvo::test;
using namespace std::chrono_literals;

// Drives the upload dialog as a user would, by typing a login and clicking the button, then checks
// both the messages shown and the files the server holds. Each test builds its own server,
// account, files and login store, so the two share no state. One run succeeds and closes the
// dialog; the other is refused twice on the same dialog, which has to stay usable in between.
class DialogEndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void storesEveryKindOfFileByteForByte() {
        RunningStandin server(standin::DefaultMaxUploadBytes, 60s);
        server.addAccount("dialog-user", "dialog password");
        TempDir dir;
        const auto pictures = MakePictureSet(dir);
        std::vector<std::filesystem::path> paths;
        paths.reserve(pictures.size());
        for (const auto& picture : pictures) {
            paths.push_back(picture.path);
        }
        MessageCloser closer;
        TempLoginStore login;
        CTrelvoUIDlg dialog(paths, login.store(), EndpointOf(server.endpoint()));
        dialog.show();
        typeLogin(dialog, "dialog-user", "dialog password");

        // A real event loop while the run goes on: QTRY's polling would add a pause to
        // every one of the 20 MiB file's two thousand progress steps.
        QSignalSpy finished(&dialog, &QDialog::finished);
        // The wait below counts only signals emitted after it starts, so the click has to return
        // before the dialog finishes.
        clickUpload(dialog);
        QVERIFY(finished.wait(15000));
        QVERIFY(!dialog.isVisible());

        QCOMPARE(dialog.result(), 1);
        QCOMPARE(closer.texts(), QStringList{"Upload complete."});
        // The expected list is sorted by stored name and the stored one keeps the server's order,
        // so the server must list names bytewise: "big 20 mib.jpg" first, the name starting with a
        // non-ASCII letter last.
        QVERIFY(StoredChecksums(server, "dialog-user") == ExpectedChecksums(pictures));
    }

    void showsTheServiceRefusalsAndStaysOpen() {
        TempDir dir;
        const std::string first = dir.write("first.png", Fixture("gradient.png"));
        // 2 MiB against the server's 1 MiB limit, and second in the list, so the first file is
        // already stored when this one is refused.
        const std::string large = dir.write("large.jpg", LargeFile(std::size_t{2} * 1024 * 1024));
        RunningStandin server(std::uint64_t{1024} * 1024);
        server.addAccount("dialog-user", "dialog password");
        MessageCloser closer;
        TempLoginStore login;
        CTrelvoUIDlg dialog({first, large}, login.store(), EndpointOf(server.endpoint()));
        dialog.show();

        typeLogin(dialog, "dialog-user", "not it");
        clickUpload(dialog);
        // This already holds before the click, so the click itself must start the run.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isUploadRunning() && uploadButton(dialog)->isEnabled(),
                                 15000);
        QCOMPARE(closer.texts(), QStringList{"Invalid username or password"});
        QVERIFY(server.files("dialog-user").empty());

        typeLogin(dialog, "dialog-user", "dialog password");
        clickUpload(dialog);
        // The closer keeps the first refusal's text, so the second message makes two.
        QTRY_VERIFY_WITH_TIMEOUT(closer.texts().size() == 2, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isUploadRunning() && uploadButton(dialog)->isEnabled(),
                                 15000);
        QCOMPARE(closer.texts().last(), QString("There was an error processing your request"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(server.files("dialog-user"), std::vector<std::string>{"first.png"});
    }

private:
    // Clearing first matters on a second attempt, where the typed keys would otherwise follow the
    // old text.
    static void typeLogin(CTrelvoUIDlg& dialog, const QString& user, const QString& password) {
        auto* userEdit = dialog.findChild<QLineEdit*>("IDC_USERNAME");
        auto* passwordEdit = dialog.findChild<QLineEdit*>("IDC_PASSWORD");
        userEdit->clear();
        QTest::keyClicks(userEdit, user);
        passwordEdit->clear();
        QTest::keyClicks(passwordEdit, password);
        // Nothing of a test is remembered beyond its temporary store anyway.
        dialog.findChild<QCheckBox*>("IDC_SAVE_LOGIN")->setChecked(false);
    }
    static QPushButton* uploadButton(CTrelvoUIDlg& dialog) {
        return dialog.findChild<QPushButton*>("IDOK");
    }
    // Qt ignores a click on a disabled button, so a repeated upload must first wait until it is
    // enabled.
    static void clickUpload(CTrelvoUIDlg& dialog) { uploadButton(dialog)->click(); }
};

QTEST_MAIN(DialogEndToEndTest)
#include "DialogEndToEndTest.moc"
