// Upload runs through the real dialog: the worker on its own thread, the
// engine against a loopback server, the three ends and every way a Cancel
// can meet a run.

#include "dialog/CTrelvoUIDlg.h"
#include "dialog/GuiCallQueue.h"
#include "tests/dialog/DialogTestSupport.h"
#include "tests/support/TestPacing.h"
#include "upload/UploadHost.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <QThread>
#include <fstream>
#include <memory>
#include <optional>

using namespace trelvo;
using namespace trelvo::test;

namespace {

// True once request `index`, counted from 0, has arrived down to its end. The tail is the closing
// multipart boundary's two dashes and the line ends after it, so a request still coming in does
// not count. The size is tested first because the list may not reach `index` yet.
bool WholeRequestAt(const LoopbackServer& server, std::size_t index) {
    const auto requests = server.requests();
    return requests.size() > index && requests[index].ends_with("--\r\n\r\n");
}

// Serves the GUI's events in short slices until `done`, for waits that must
// notice a moment quickly.
template <typename Done> bool ServeEventsUntil(Done done) {
    // Ten seconds bound the wait. A condition that never comes true makes this return false, which
    // fails the caller's QVERIFY instead of hanging the test.
    QDeadlineTimer deadline(10'000);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // The worker's progress steps need the GUI thread, so events must be served here or the
        // run stands still. With nothing pending this call returns at once, and the short sleep
        // after it keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

} // namespace

Q_DECLARE_METATYPE(trelvo::test::Behaviour)

class UploadRunTest : public QObject, protected RunFixture {
    Q_OBJECT

private slots:
    void init() { setUpRun(); }
    void cleanup() { tearDownRun(); }

    void completionEndsWithOk() {
        auto dialog = openDialog({{"A.JPG", 25'000}, {"b.png", 3'000}});
        clickUpload(*dialog);
        QVERIFY(dialog->isUploadRunning());
        QVERIFY(progress(*dialog)->isVisible());
        QVERIFY(!button(*dialog, "IDOK")->isEnabled());

        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), 1);
        QCOMPARE(m_closer->messages().size(), 1);
        const ShownMessage& message = m_closer->messages().first();
        QCOMPARE(message.caption, QString("Trelvo upload Status"));
        QCOMPARE(message.text, QString("Upload complete."));
        QCOMPARE(message.owner.data(), dialog.get());
        // The dialog's white text stays with the dialog's own controls.
        QVERIFY(message.textColour != QColor(Qt::white));

        QTRY_COMPARE(progress(*dialog)->maximum(), 21);
        QCOMPARE(progress(*dialog)->value(), 20);
        const auto requests = m_server->requests();
        QCOMPARE(requests.size(), std::size_t{2});
        QVERIFY(requests[0].find("filename=\"a.jpg\"") != std::string::npos);
        QVERIFY(requests[0].find("alice") != std::string::npos);
        QVERIFY(requests[1].find("filename=\"b.png\"") != std::string::npos);
        // Saved at the Upload command, with the box checked.
        QCOMPARE(m_login->store().load().userName, QString("alice"));
        QCOMPARE(m_login->store().load().password, QString("secret"));
    }

    void emptyListAsksForTheFilesFirst_data() {
        QTest::addColumn<bool>("choose");
        QTest::newRow("the chooser cancelled") << false;
        QTest::newRow("two files chosen") << true;
    }

    // A run over nothing would report success for nothing. The chooser comes
    // before the login is saved, so a cancel leaves everything as it was.
    void emptyListAsksForTheFilesFirst() {
        QFETCH(bool, choose);
        auto dialog = openDialog({});
        const std::vector<std::filesystem::path> chosen = {MakeFile(*m_files, "a.jpg", 300),
                                                           MakeFile(*m_files, "B.PNG", 200)};
        int asked = 0;
        bool savedBeforeAsked = true;
        QWidget* chooserOwner = nullptr;
        dialog->setFileChooser([&](QWidget* owner) {
            ++asked;
            savedBeforeAsked = !m_login->store().load().userName.isEmpty();
            chooserOwner = owner;
            return choose ? chosen : std::vector<std::filesystem::path>{};
        });
        clickUpload(*dialog);
        QCOMPARE(asked, 1);
        QVERIFY(!savedBeforeAsked);
        QCOMPARE(chooserOwner, dialog.get());
        if (!choose) {
            QCOMPARE(dialog->runState(), RunState::Idle);
            QVERIFY(dialog->isVisible());
            QVERIFY(button(*dialog, "IDOK")->isEnabled());
            QVERIFY(!progress(*dialog)->isVisible());
            QCOMPARE(label(*dialog, "IDC_STATUS")->text(), QString());
            QCOMPARE(FileListText(*dialog), QString("Files to be uploaded:\n"));
            QTest::qWait(50);
            QCOMPARE(m_closer->texts(), QStringList{});
            QCOMPARE(m_server->connections(), std::size_t{0});
            QCOMPARE(m_login->store().load().userName, QString());
            return;
        }
        QCOMPARE(FileListText(*dialog), QString("Files to be uploaded:\na.jpg\nb.png\n"));
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), 1);
        QCOMPARE(m_closer->texts(), QStringList{"Upload complete."});
        const auto requests = m_server->requests();
        QCOMPARE(requests.size(), std::size_t{2});
        QVERIFY(requests[1].find("filename=\"b.png\"") != std::string::npos);
        QCOMPARE(m_login->store().load().userName, QString("alice"));
    }

    // Root may write anywhere, so the store is made impossible to write: its
    // folder is a file. The first accepted file tries the save; the status
    // line tells of the failure once the run is over, and once in this start;
    // the box's tooltip and description keep it.
    void aLoginThatCannotBeSavedIsSaidOnceAfterTheRun() {
        std::ofstream(m_login->folder()) << "in the way";
        m_server->setScript({Behaviour{}, Acting(Behaviour::Action::Refuse), Behaviour{}});
        RunOptions once = {};
        auto dialog = openDialog({{"a.jpg", 100}, {"b.jpg", 100}});
        once.pacing = m_pacing.get();
        dialog->setRunOptions(once);
        clickUpload(*dialog);
        QTRY_COMPARE(dialog->runState(), RunState::Idle);
        const QString note = "Login not saved: the saved login could not be written";
        const QString status = label(*dialog, "IDC_STATUS")->text();
        QVERIFY2(status.startsWith("b.jpg was not uploaded") &&
                     status.endsWith("(1 of 2 already uploaded). " + note),
                 qPrintable(status));
        auto* box = dialog->findChild<QCheckBox*>("IDC_SAVE_LOGIN");
        QCOMPARE(box->toolTip(), note);
        QCOMPARE(box->accessibleDescription(), note);

        clickUpload(*dialog); // b.jpg again; its save fails again, unsaid
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(m_closer->texts(), QStringList{"Upload complete."});
        QCOMPARE(label(*dialog, "IDC_STATUS")->text(), QString("Uploading b.jpg"));
        QCOMPARE(box->toolTip(), note);
        QCOMPARE(m_server->stored(), (std::map<std::string, int>{{"a.jpg", 1}, {"b.jpg", 1}}));
    }

    // The note stands on the status line beneath the message that ends the run.
    void aFailedSaveIsSaidBeneathTheLastMessage() {
        std::ofstream(m_login->folder()) << "in the way";
        auto dialog = openDialog({{"a.jpg", 100}});
        QString statusUnderMessage;
        m_closer->onShown = [&] { statusUnderMessage = label(*dialog, "IDC_STATUS")->text(); };
        clickUpload(*dialog);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(statusUnderMessage,
                 QString("Login not saved: the saved login could not be written"));
    }

    void theLoginIsSavedOnlyOnceTheServerTookAFile_data() {
        QTest::addColumn<Behaviour>("first");
        QTest::newRow("login rejected")
            << Replying("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nTGERROR");
        QTest::newRow("processing error")
            << Replying("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nTGERROR PROCESS");
        QTest::newRow("server error")
            << Replying("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("refused") << Acting(Behaviour::Action::Refuse);
        QTest::newRow("reset while sent") << Acting(Behaviour::Action::ResetEarly, 50);
        QTest::newRow("no answer: may have been stored")
            << Acting(Behaviour::Action::CloseSilently);
    }

    // A mistyped password must not replace the good login saved for everyone:
    // however a run ends without an acceptance, the saved login stays.
    void theLoginIsSavedOnlyOnceTheServerTookAFile() {
        QFETCH(Behaviour, first);
        QVERIFY(m_login->store().save(QStringLiteral("alice"), QStringLiteral("good")));
        m_server->setBehaviour(first);
        auto dialog = openDialog({{"a.jpg", 100}});
        edit(*dialog, "IDC_PASSWORD")->setText("typo");
        clickUpload(*dialog);
        QTRY_COMPARE(dialog->runState(), RunState::Idle);
        QVERIFY(m_server->connections() > 0);
        QCOMPARE(m_login->store().load().password, QString("good"));

        m_server->setBehaviour({});
        m_closer->setAnswer(QMessageBox::Yes); // send again what may be stored
        edit(*dialog, "IDC_PASSWORD")->setText("better");
        clickUpload(*dialog);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(m_login->store().load().password, QString("better"));
    }

    void anEmptyUserNameSendsNothing_data() {
        QTest::addColumn<bool>("listed");
        QTest::newRow("files listed") << true;
        QTest::newRow("empty list, files chosen") << false;
    }

    // The server would refuse the whole first file only once it was sent. With
    // an empty list the chooser still comes first, and its files stay listed.
    void anEmptyUserNameSendsNothing() {
        QFETCH(bool, listed);
        auto dialog = listed ? openDialog({{"a.jpg", 100}}) : openDialog({});
        std::vector<std::filesystem::path> chosen = {MakeFile(*m_files, "c.jpg", 100)};
        int asked = 0;
        dialog->setFileChooser([&](QWidget*) {
            ++asked;
            return chosen;
        });
        edit(*dialog, "IDC_USERNAME")->clear();
        edit(*dialog, "IDC_PASSWORD")->clear();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        clickUpload(*dialog);
        QCOMPARE(asked, listed ? 0 : 1);
        QCOMPARE(dialog->filePaths().size(), std::size_t{1});
        QCOMPARE(dialog->runState(), RunState::Idle);
        QCOMPARE(label(*dialog, "IDC_STATUS")->text(), QString("Type your user name first"));
        QCOMPARE(QApplication::focusWidget(), edit(*dialog, "IDC_USERNAME"));
        QTest::qWait(50);
        QCOMPARE(m_server->connections(), std::size_t{0});

        // An empty password is an account's own business.
        edit(*dialog, "IDC_USERNAME")->setText("bob");
        clickUpload(*dialog);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(m_server->stored().size(), std::size_t{1});
        QCOMPARE(asked, listed ? 0 : 1);
    }

    void filesAreAddedOnlyWhileIdle() {
        auto dialog = openDialog({{"a.jpg", 100}});
        const std::vector<std::filesystem::path> more = {MakeFile(*m_files, "c.jpg", 100)};
        QVERIFY(dialog->addFiles(more));
        QCOMPARE(FileListText(*dialog), QString("Files to be uploaded:\na.jpg\nc.jpg\n"));
        QCOMPARE(edit(*dialog, "IDC_USERNAME")->text(), QString("alice")); // typed, kept
        Behaviour held;
        held.holdReply = true;
        m_server->setBehaviour(held);
        clickUpload(*dialog);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->waitForHeldReply(std::chrono::milliseconds(1)), 20000);
        QVERIFY(!dialog->addFiles(more));
        QCOMPARE(dialog->filePaths().size(), std::size_t{2});
        m_server->releaseReply();
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(m_server->requests().size(), std::size_t{2});
    }

    void aFailedRunSaysWhichFileAndWhy_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<int>("connections");
        QTest::newRow("no server")
            << "no server"
            << "a.jpg was not uploaded: no connection to the server" << QStringList{} << 0;
        // Each try refused: three waits, no connection.
        // The server never had the whole picture: tried three times more.
        QTest::newRow("reset while sending")
            << "reset early"
            << "a.jpg was not uploaded: the connection broke off" << QStringList{} << 4;
        QTest::newRow("reset after the whole request")
            << "reset"
            << "a.jpg was sent whole, but no answer came, so it may have been stored (0 of 2 "
               "already uploaded)"
            << QStringList{} << 1;
        QTest::newRow("no answer in time")
            << "no answer"
            << "a.jpg was sent whole, but no answer came, so it may have been stored (0 of 2 "
               "already uploaded)"
            << QStringList{} << 1;
        QTest::newRow("HTTP 503, tried again")
            << "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"
            << "a.jpg was not uploaded: the server answered with an error (HTTP 503) (0 of 2 "
               "already uploaded)"
            << QStringList{} << 4;
        QTest::newRow("redirect")
            << "HTTP/1.1 302 Found\r\nLocation: http://portal/\r\nContent-Length: 0\r\n\r\n"
            << "a.jpg was not uploaded: the server sent it elsewhere instead of taking it (HTTP "
               "302) (0 of 2 already uploaded)"
            << QStringList{} << 1;
        QTest::newRow("login rejected")
            << "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nTGERROR"
            << "a.jpg was not uploaded: the server rejected the login (0 of 2 already uploaded)"
            << QStringList{"Invalid username or password"} << 1;
        // The login back-off: the usual message, the wait beside it, no retry.
        QTest::newRow("the server's login back-off")
            << "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 40\r\nContent-Length: "
               "15\r\n\r\nTGERROR PROCESS"
            << "a.jpg was not uploaded: the server could not process it; the server asks to wait "
               "40 s (too many failed logins) (0 of 2 already uploaded)"
            << QStringList{"There was an error processing your request"} << 1;
    }

    // The failure end leaves what the run said of the failure on the status
    // line: going idle must not write over it.
    void aFailedRunSaysWhichFileAndWhy() {
        QFETCH(QString, fault);
        QFETCH(QString, status);
        QFETCH(QStringList, messages);
        QFETCH(int, connections);
        std::optional<UploadEndpoint> endpoint;
        Behaviour behaviour;
        if (fault == "no server") {
            endpoint = LoopbackServer().uploadEndpoint(); // closed again at once
        } else if (fault == "reset early") {
            behaviour.action = Behaviour::Action::ResetEarly;
            behaviour.resetAfterBytes = 1000;
        } else if (fault == "reset") {
            behaviour.action = Behaviour::Action::Reset;
        } else if (fault == "no answer") {
            behaviour.action = Behaviour::Action::NeverReply;
        } else {
            behaviour.reply = fault.toStdString();
        }
        m_server->setBehaviour(behaviour);
        auto dialog = openDialog({{"A.JPG", 30'000}, {"b.jpg", 100}}, endpoint);
        TransferTimeouts shortWait;
        shortWait.reply = std::chrono::milliseconds(300);
        dialog->setTransferTimeouts(shortWait);
        clickUpload(*dialog);
        QTRY_VERIFY_WITH_TIMEOUT(button(*dialog, "IDOK")->isEnabled(), 20000);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->runState(), RunState::Idle);
        QVERIFY(!progress(*dialog)->isVisible());
        // A connection that failed adds what was tried.
        const QString shown = label(*dialog, "IDC_STATUS")->text();
        QVERIFY2(shown.startsWith(status), qPrintable(shown));
        QVERIFY2(shown.endsWith("(0 of 2 already uploaded)"), qPrintable(shown));
        QCOMPARE(m_closer->texts(), messages);
        QCOMPARE(m_server->connections(), static_cast<std::size_t>(connections));
        const bool retried = connections == 4 || fault == "no server";
        QCOMPARE(m_pacing->waits(), retried ? 3 : 0);
    }

    // A new Upload sends only what the server has not taken, and Enter sends it.
    void aFailureLeavesTheAcceptedFilesOutOfTheNextRun() {
        Behaviour resetEarly;
        resetEarly.action = Behaviour::Action::ResetEarly;
        resetEarly.resetAfterBytes = 1000;
        // The third file's every try is broken off while it is sent.
        m_server->setScript({Behaviour{}, Behaviour{}, resetEarly});
        auto dialog = openDialog({{"f1.jpg", 30'000},
                                  {"f2.jpg", 30'000},
                                  {"F3.JPG", 30'000},
                                  {"f4.jpg", 30'000},
                                  {"f5.jpg", 30'000}});
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        button(*dialog, "IDOK")->setFocus();
        clickUpload(*dialog);
        QTRY_VERIFY(button(*dialog, "IDOK")->isEnabled());
        // Disabling Upload moved the focus on; back on Upload, Enter sends the rest.
        QCOMPARE(QApplication::focusWidget(), button(*dialog, "IDOK"));
        QVERIFY(dialog->isVisible());
        QVERIFY(!progress(*dialog)->isVisible());
        QCOMPARE(label(*dialog, "IDC_STATUS")->text(),
                 QString("f3.jpg was not uploaded: the connection broke off (2 of 5 already "
                         "uploaded)"));
        QCOMPARE(m_closer->texts(), QStringList{});
        QCOMPARE(m_server->connections(), std::size_t{6});
        QCOMPARE(m_login->store().load().userName, QString("alice"));

        m_server->setScript({Behaviour{}});
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(dialog->isUploadRunning());
        // Ten steps for each of the three files left, and one more.
        QTRY_COMPARE(progress(*dialog)->maximum(), 31);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), 1);
        QCOMPARE(m_closer->texts(), QStringList{"Upload complete."});
        QCOMPARE(progress(*dialog)->value(), 30);
        const auto requests = m_server->requests();
        QCOMPARE(requests.size(), std::size_t{9});
        QVERIFY(requests[6].find("filename=\"f3.jpg\"") != std::string::npos);
        const std::map<std::string, int> once = {
            {"f1.jpg", 1}, {"f2.jpg", 1}, {"f3.jpg", 1}, {"f4.jpg", 1}, {"f5.jpg", 1}};
        QCOMPARE(m_server->stored(), once);
    }

    // A file written to since it was accepted is another picture; a path
    // added again is an entry of its own, and goes as the list holds it.
    void aChangedFileAndANewEntryAreSentAgain() {
        m_server->setScript({Behaviour{}, Behaviour{.action = Behaviour::Action::Refuse}});
        auto dialog = openDialog({{"a.jpg", 100}, {"b.jpg", 100}, {"c.jpg", 100}});
        clickUpload(*dialog);
        QTRY_VERIFY(button(*dialog, "IDOK")->isEnabled());
        QCOMPARE(m_server->stored(), (std::map<std::string, int>{{"a.jpg", 1}}));
        const std::filesystem::path a = dialog->filePaths()[0];
        MakeFile(*m_files, "a.jpg", 200);
        const std::vector<std::filesystem::path> more = {a};
        QVERIFY(dialog->addFiles(more));

        m_server->setScript({Behaviour{}});
        clickUpload(*dialog);
        QTRY_COMPARE(progress(*dialog)->maximum(), 41);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(m_closer->texts(), QStringList{"Upload complete."});
        QCOMPARE(m_server->stored(),
                 (std::map<std::string, int>{{"a.jpg", 3}, {"b.jpg", 1}, {"c.jpg", 1}}));
    }

    void aPictureThatMayBeStoredIsSentAgainOnlyWhenTheUserSaysSo_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("Yes") << true;
        QTest::newRow("No") << false;
    }

    void aPictureThatMayBeStoredIsSentAgainOnlyWhenTheUserSaysSo() {
        QFETCH(bool, yes);
        Behaviour silent;
        silent.action = Behaviour::Action::CloseSilently;
        // b.jpg goes out whole and no answer comes.
        m_server->setScript({Behaviour{}, silent, Behaviour{}});
        auto dialog = openDialog({{"a.jpg", 100}, {"b.jpg", 100}, {"c.jpg", 100}});
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        clickUpload(*dialog);
        QTRY_VERIFY(button(*dialog, "IDOK")->isEnabled());
        QCOMPARE(label(*dialog, "IDC_STATUS")->text(),
                 QString("b.jpg was sent whole, but no answer came, so it may have been stored (1 "
                         "of 3 already uploaded)"));
        QCOMPARE(m_server->connections(), std::size_t{2}); // never retried

        m_closer->setAnswer(yes ? QMessageBox::Yes : QMessageBox::No);
        clickUpload(*dialog);
        QTRY_VERIFY(!m_closer->messages().empty());
        const ShownMessage& question = m_closer->messages().first();
        QCOMPARE(question.text, QString("1 picture may already be stored. Send it again?"));
        QCOMPARE(question.caption, QString("Trelvo upload Status"));
        QCOMPARE(question.owner.data(), dialog.get());
        QCOMPARE(question.defaultButton, QMessageBox::No);
        if (yes) {
            QTRY_COMPARE(progress(*dialog)->maximum(), 21);
            QTRY_VERIFY(!dialog->isVisible());
            QCOMPARE(dialog->result(), 1);
            QCOMPARE(m_closer->texts().last(), QString("Upload complete."));
            QCOMPARE(m_server->storedCount("b.jpg"), 2); // as the user chose
            QCOMPARE(m_server->storedCount("c.jpg"), 1);
            return;
        }
        QTRY_COMPARE(progress(*dialog)->maximum(), 11);
        QTRY_VERIFY(button(*dialog, "IDOK")->isEnabled());
        // Not complete: b.jpg is still the user's to decide.
        QVERIFY(dialog->isVisible());
        QCOMPARE(m_closer->texts().size(), 1);
        QCOMPARE(label(*dialog, "IDC_STATUS")->text(),
                 QString("1 picture that may already be stored was left out (2 of 3 already "
                         "uploaded)"));
        // Once the window is active again after the question.
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        QCOMPARE(QApplication::focusWidget(), button(*dialog, "IDOK"));

        // Asked again; No again leaves nothing to send.
        clickUpload(*dialog);
        QCOMPARE(m_closer->texts().size(), 2);
        QCOMPARE(dialog->runState(), RunState::Idle);
        QCOMPARE(m_server->connections(), std::size_t{3});
        const std::map<std::string, int> once = {{"a.jpg", 1}, {"b.jpg", 1}, {"c.jpg", 1}};
        QCOMPARE(m_server->stored(), once);
    }

    void eachWaitBeforeATryIsShown_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("waited out") << false;
        QTest::newRow("cancelled") << true;
    }

    void eachWaitBeforeATryIsShown() {
        Behaviour resetEarly;
        resetEarly.action = Behaviour::Action::ResetEarly;
        resetEarly.resetAfterBytes = 1000;
        m_server->setScript({Behaviour{}, resetEarly, Behaviour{}});
        m_pacing->hold();
        QFETCH(bool, cancel);
        auto dialog = openDialog({{"a.jpg", 100}, {"b.jpg", 30'000}});
        clickUpload(*dialog);
        QTRY_VERIFY_WITH_TIMEOUT(m_pacing->waiting(), 20000);
        QTRY_COMPARE(label(*dialog, "IDC_STATUS")->text(),
                     QString("Retrying b.jpg in 1 s: the connection broke off (attempt 2 of 4)"));
        QCOMPARE(m_pacing->lastDelay(), std::chrono::milliseconds(1000));
        // The retried file's ten steps start again from its base.
        QTRY_COMPARE(progress(*dialog)->value(), 10);
        if (cancel) {
            button(*dialog, "IDCANCEL")->click();
            QTRY_VERIFY(button(*dialog, "IDOK")->isEnabled());
            QCOMPARE(label(*dialog, "IDC_STATUS")->text(),
                     QString("b.jpg was not uploaded: the connection broke off (1 of 2 already "
                             "uploaded)"));
            QCOMPARE(m_closer->texts(), QStringList{});
            QCOMPARE(m_server->connections(), std::size_t{2});
            return;
        }
        QList<int> positions;
        connect(progress(*dialog), &QProgressBar::valueChanged, dialog.get(),
                [&](int value) { positions << value; });
        m_pacing->release();
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(m_closer->texts(), QStringList{"Upload complete."});
        QVERIFY(!positions.isEmpty());
        QCOMPARE(positions.first(), 11);
        QCOMPARE(positions.last(), 20);
        QCOMPARE(m_server->storedCount("b.jpg"), 1);
    }

    void cancelWhileTheAnswerIsAwaited_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("accepted in time")
            << OkReply.c_str() << "" << QStringList{"Upload aborted."};
        QTest::newRow("a marker in time")
            << "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nTGERROR"
            << "a.jpg was not uploaded: the server rejected the login (0 of 2 already uploaded)"
            << QStringList{"Invalid username or password"};
        QTest::newRow("no answer in time")
            << ""
            << "a.jpg was sent whole, but no answer came, so it may have been stored (0 of 2 "
               "already uploaded)"
            << QStringList{};
    }

    // A Cancel lets an answer already on its way arrive, for a short while.
    void cancelWhileTheAnswerIsAwaited() {
        QFETCH(QString, answer);
        QFETCH(QString, status);
        QFETCH(QStringList, messages);
        Behaviour held;
        held.holdReply = true;
        if (!answer.isEmpty()) {
            held.reply = answer.toStdString();
        } else {
            held.action = Behaviour::Action::NeverReply;
        }
        m_server->setBehaviour(held);
        auto dialog = openDialog({{"a.jpg", 100}, {"b.jpg", 100}});
        RunOptions options = dialog->runOptions();
        options.transfer.cancelGrace =
            answer.isEmpty() ? std::chrono::milliseconds(200) : std::chrono::milliseconds(20'000);
        dialog->setRunOptions(options);
        clickUpload(*dialog);
        QVERIFY(ServeEventsUntil([&] { return WholeRequestAt(*m_server, 0); }));
        button(*dialog, "IDCANCEL")->click();
        const QString grace = answer.isEmpty() ? "1 s" : "20 s";
        QTRY_COMPARE(label(*dialog, "IDC_STATUS")->text(),
                     "Cancelling: waiting up to " + grace + " for the server's answer to a.jpg");
        m_server->releaseReply();
        if (status.isEmpty()) {
            QTRY_VERIFY(!dialog->isVisible());
            QCOMPARE(dialog->result(), 2);
        } else {
            QTRY_VERIFY(button(*dialog, "IDOK")->isEnabled());
            QVERIFY(dialog->isVisible());
            QCOMPARE(label(*dialog, "IDC_STATUS")->text(), status);
        }
        QCOMPARE(m_closer->texts(), messages);
        QCOMPARE(m_server->connections(), std::size_t{1});
    }

    void enterDuringARunChangesNothing_data() {
        QTest::addColumn<bool>("held");
        QTest::newRow("a second Enter") << false;
        QTest::newRow("a held Enter") << true;
    }

    void enterDuringARunChangesNothing() {
        QFETCH(bool, held);
        // The first reply waits for the test, so the run surely goes on while the keys come.
        Behaviour heldReply;
        heldReply.holdReply = true;
        m_server->setBehaviour(heldReply);
        auto dialog = openDialog({{"a.jpg", 30'000}, {"b.jpg", 30'000}});
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        button(*dialog, "IDOK")->setFocus(Qt::TabFocusReason);

        QTest::keyPress(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(dialog->isUploadRunning());
        // No button but Upload is the default while the run goes on.
        QVERIFY(!button(*dialog, "IDCANCEL")->isDefault());
        for (int i = 0; i < 5; ++i) {
            // Looked up anew in each round, because disabling Upload moves the focus and the keys
            // must go where a user's would.
            QWidget* focus = QApplication::focusWidget();
            QVERIFY(focus != nullptr);
            if (held) {
                // The last argument marks the event as an auto-repeat, which is how a held key
                // arrives: further presses with no release in between.
                QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r", true);
                QApplication::sendEvent(focus, &repeat);
            } else {
                QTest::keyRelease(focus, Qt::Key_Return);
                QTest::keyPress(focus, Qt::Key_Return);
            }
            // The first round waits until the run has reached the server. In later rounds the
            // condition already holds, so this returns at once.
            QVERIFY(ServeEventsUntil([&] { return m_server->connections() > 0; }));
        }
        QTest::keyRelease(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(dialog->isUploadRunning());
        m_server->releaseReply();

        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 20000);
        QCOMPARE(dialog->result(), 1);
        QCOMPARE(m_closer->texts(), QStringList{"Upload complete."});
        // One request for each file: none of the extra presses started a second run.
        QCOMPARE(m_server->requests().size(), std::size_t{2});
    }

    // `cancelAt` is the progress value at which to cancel, or -1 for a held reply. `aborted` tells
    // the two outcomes apart: true closes the dialog with an "Upload aborted." message, false
    // returns it to idle with the reason on the status line. `connections` is both the file the
    // cancel meets, counted from 1, and the number of connections expected by then.
    void cancelDuringARun_data() {
        QTest::addColumn<int>("cancelAt");
        QTest::addColumn<int>("presses");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("aborted");
        QTest::addColumn<int>("connections");

        // Position 1: the request's head is out, the file's bytes are not.
        QTest::newRow("Cancel while sending") << 1 << 1 << "button" << false << 1;
        QTest::newRow("Cancel twice while sending") << 1 << 2 << "button" << false << 1;
        QTest::newRow("Escape while sending") << 1 << 1 << "escape" << false << 1;
        QTest::newRow("the close button while sending") << 1 << 1 << "close" << false << 1;
        // -1: once the server holds the whole request of file `connections`,
        // while its reply is still coming.
        QTest::newRow("Cancel while the reply is awaited") << -1 << 1 << "button" << true << 1;
        QTest::newRow("Cancel twice while the reply is awaited")
            << -1 << 2 << "button" << true << 1;
        QTest::newRow("the close button while the reply is awaited")
            << -1 << 1 << "close" << true << 1;
        QTest::newRow("Cancel while the last reply is awaited") << -1 << 1 << "button" << true << 2;
    }

    void cancelDuringARun() {
        QFETCH(int, cancelAt);
        QFETCH(int, presses);
        QFETCH(QString, how);
        QFETCH(bool, aborted);
        QFETCH(int, connections);

        if (cancelAt < 0) {
            // The files before pass; the reply of file `connections` waits for
            // the test, so the Cancel surely finds it awaited.
            Behaviour held;
            held.holdReply = true;
            held.holdFromConnection = static_cast<std::size_t>(connections - 1);
            m_server->setBehaviour(held);
        }
        auto dialog = openDialog({{"a.jpg", 30'000}, {"b.jpg", 30'000}});
        bool cancelled = false;
        bool stayedOpen = true;
        auto cancel = [&] {
            cancelled = true;
            for (int i = 0; i < presses; ++i) {
                if (how == "escape") {
                    QTest::keyClick(dialog.get(), Qt::Key_Escape);
                } else if (how == "close") {
                    dialog->close();
                } else {
                    button(*dialog, "IDCANCEL")->click();
                }
                stayedOpen = stayedOpen && dialog->isVisible();
            }
        };
        connect(progress(*dialog), &QProgressBar::valueChanged, dialog.get(), [&](int value) {
            if (!cancelled && value == cancelAt) {
                cancel();
            }
        });
        clickUpload(*dialog);
        if (cancelAt < 0) {
            const auto index = static_cast<std::size_t>(connections - 1);
            QVERIFY(ServeEventsUntil([&] { return WholeRequestAt(*m_server, index); }));
            cancel();
            m_server->releaseReply();
        }

        if (aborted) {
            QTRY_VERIFY(!dialog->isVisible());
            QCOMPARE(dialog->result(), 2);
            QCOMPARE(m_closer->texts(), QStringList{"Upload aborted."});
        } else {
            QTRY_VERIFY(button(*dialog, "IDOK")->isEnabled());
            QVERIFY(dialog->isVisible());
            QVERIFY(!progress(*dialog)->isVisible());
            QCOMPARE(label(*dialog, "IDC_STATUS")->text(),
                     QString("a.jpg was not uploaded: cancelled while it was being sent (0 of 2 "
                             "already uploaded)"));
            QCOMPARE(m_closer->texts(), QStringList{});
        }
        QVERIFY(cancelled);
        QVERIFY(stayedOpen);
        QCOMPARE(m_server->connections(), static_cast<std::size_t>(connections));
        if (aborted) {
            return;
        }
        // No abort request carries over: the next run goes through from the first file.
        clickUpload(*dialog);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), 1);
        QCOMPARE(m_closer->texts(), QStringList{"Upload complete."});
        const auto requests = m_server->requests();
        QCOMPARE(requests.size(), std::size_t{3});
        QVERIFY(requests[1].find("filename=\"a.jpg\"") != std::string::npos);
    }

    void loginRejectedIsShownAndTheDialogGoesIdle() {
        Behaviour rejecting;
        rejecting.reply = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nTGERROR";
        m_server->setBehaviour(rejecting);
        auto dialog = openDialog({{"a.jpg", 100}, {"b.jpg", 100}});
        clickUpload(*dialog);
        QTRY_VERIFY(button(*dialog, "IDOK")->isEnabled());
        QCOMPARE(m_closer->texts(), QStringList{"Invalid username or password"});
        const ShownMessage& message = m_closer->messages().first();
        QCOMPARE(message.caption, QString("Trelvo upload Status"));
        QCOMPARE(message.owner.data(), dialog.get());
        QVERIFY(message.textColour != QColor(Qt::white));
        QVERIFY(dialog->isVisible());
        // A rejected login ends the run, so b.jpg is not tried with the same login.
        QCOMPARE(m_server->connections(), std::size_t{1});
    }

    void textTypedDuringARunIsReplaced() {
        auto dialog = openDialog({{"a.jpg", 30'000}, {"b.jpg", 100}});
        bool typed = false;
        connect(progress(*dialog), &QProgressBar::valueChanged, dialog.get(), [&](int value) {
            // Position 1 lies within the first file, so the login is changed while the run is
            // going and with the second file still to come.
            if (!typed && value == 1) {
                typed = true;
                edit(*dialog, "IDC_USERNAME")->setText("mallory");
                edit(*dialog, "IDC_PASSWORD")->setText("guess");
                dialog->findChild<QCheckBox*>("IDC_SAVE_LOGIN")->setChecked(false);
            }
        });
        clickUpload(*dialog);
        QTRY_VERIFY(!dialog->isVisible());
        QVERIFY(typed);
        // The second file's status line wrote back what Upload took.
        QCOMPARE(edit(*dialog, "IDC_USERNAME")->text(), QString("alice"));
        QCOMPARE(edit(*dialog, "IDC_PASSWORD")->text(), QString("secret"));
        QVERIFY(dialog->findChild<QCheckBox*>("IDC_SAVE_LOGIN")->isChecked());
        // Both requests must carry the login as it was at the Upload command, including the one
        // sent after the fields were changed.
        for (const auto& request : m_server->requests()) {
            QVERIFY(request.find("alice") != std::string::npos);
            QVERIFY(request.find("mallory") == std::string::npos);
        }
        QCOMPARE(m_login->store().load().userName, QString("alice"));
    }

    void statusAndProgressAreExposedToAssistiveTools() {
        // What a screen reader reads while a file goes out; the offscreen
        // platform has no accessibility bridge to watch the change events.
        auto dialog = openDialog({{"My Photo.JPG", 100}});
        QString statusName;
        QVariant progressValue;
        connect(progress(*dialog), &QProgressBar::valueChanged, dialog.get(), [&](int value) {
            // Read inside the handler, while the file is going out; by the time the dialog has
            // closed, the values would be those of the end.
            if (value == 1) {
                statusName = QAccessible::queryAccessibleInterface(label(*dialog, "IDC_STATUS"))
                                 ->text(QAccessible::Name);
                // Without a value interface `progressValue` stays invalid and converts to 0, so
                // the comparison with 1 below fails.
                if (auto* accessibleValue = QAccessible::queryAccessibleInterface(progress(*dialog))
                                                ->valueInterface()) {
                    progressValue = accessibleValue->currentValue();
                }
            }
        });
        clickUpload(*dialog);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(statusName, QString("Status: Uploading my photo.jpg"));
        QCOMPARE(progressValue.toInt(), 1);
    }

    void destroyingTheDialogStopsAndJoinsItsWorker_data() {
        QTest::addColumn<bool>("slowServer");
        QTest::newRow("worker waiting on the network") << true;
        QTest::newRow("worker waiting on the dialog") << false;
    }

    void destroyingTheDialogStopsAndJoinsItsWorker() {
        QFETCH(bool, slowServer);
        if (slowServer) {
            Behaviour slow;
            slow.readDelay = std::chrono::milliseconds(20);
            m_server = std::make_unique<LoopbackServer>(slow);
        }
        auto dialog = openDialog({{"big.jpg", 4'000'000}});
        bool started = false;
        connect(progress(*dialog), &QProgressBar::valueChanged, dialog.get(),
                [&](int value) { started = started || value >= 1; });
        const std::size_t descriptors = OpenDescriptorCount();
        clickUpload(*dialog);
        QTRY_VERIFY(started);
        if (!slowServer) {
            // Without events served, the worker soon waits on its next progress step.
            auto* calls = dialog->findChild<GuiCallQueue*>();
            QVERIFY(calls != nullptr);
            QVERIFY(calls->waitForCaller(std::chrono::seconds(20)));
        }
        dialog.reset();
        // Returned, so the worker is gone, and it let go of its socket and
        // file; the server in this process may still be reading its own end.
        QVERIFY(OpenDescriptorCount() <= descriptors + 1);
    }

private:
    // Runs the Upload command within the call, so callers can check its immediate effects on the
    // next line.
    static void clickUpload(CTrelvoUIDlg& dialog) { button(dialog, "IDOK")->click(); }
    // Like the lookups below, this finds the control by object name and type and gives null if
    // there is none. Callers use the result unchecked, so renaming a control in the dialog means
    // changing it here too.
    static QPushButton* button(const CTrelvoUIDlg& dialog, const char* name) {
        return dialog.findChild<QPushButton*>(name);
    }
    static QLineEdit* edit(const CTrelvoUIDlg& dialog, const char* name) {
        return dialog.findChild<QLineEdit*>(name);
    }
    static QLabel* label(const CTrelvoUIDlg& dialog, const char* name) {
        return dialog.findChild<QLabel*>(name);
    }
    static QProgressBar* progress(const CTrelvoUIDlg& dialog) {
        return dialog.findChild<QProgressBar*>("IDC_PROGRESS");
    }
};

// Supplies main() with the application object and runs the private slots in the order they are
// declared.
QTEST_MAIN(UploadRunTest)
#include "UploadRunTest.moc"
