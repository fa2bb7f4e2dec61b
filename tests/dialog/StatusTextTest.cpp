// The status line over the longest texts a run gives it, at the pixel ratio
// the suite runs at (1 and 2, offscreen and on an X display): what the box
// shows fits inside it, is the whole text or its brief wording, and the whole
// is never lost, to the tooltip or to assistive tools.

#include "dialog/CTrelvoUIDlg.h"
#include "dialog/QtText.h"
#include "dialog/StatusLine.h"
#include "dialogmodel/DialogController.h"
#include "dialogmodel/RunPresenter.h"
#include "tests/dialog/DialogTestSupport.h"
#include "tests/support/TypicalOutcomes.h"

#include <QAccessible>
#include <QTest>

using namespace trelvo;
using namespace trelvo::test;

namespace {

// The status a run shows after `events`, through the dialogs' own presenter.
class LastStatus final : public RunDisplay {
public:
    void setProgressRange(int, int) override {}
    void setProgressPosition(int) override {}
    void setStatus(const StatusText& text) override { last = text; }
    void showMessage(std::string_view, std::string_view) override {}
    StatusText last;
};

const std::filesystem::path Photo = "/home/ann/Pictures/IMG_20260712_183045.jpg";

TransferOutcome Refused() {
    TransferOutcome outcome{FileOutcome::NoConnection};
    outcome.tried = TriedAddresses;
    return outcome;
}

StatusText Failure(const TransferOutcome& outcome, std::string note = {}) {
    LastStatus display;
    RunPresenter presenter(display, {300, 3, 0});
    const std::vector<std::filesystem::path> files{Photo};
    presenter.setEndNote(std::move(note));
    presenter.runStarted(files);
    presenter.fileStarted(0, Photo, 1);
    presenter.fileFinished(0, outcome);
    presenter.runFinished(RunEnd::Failed);
    return display.last;
}

StatusText Retry() {
    LastStatus display;
    RunPresenter presenter(display);
    presenter.fileStarted(0, Photo, 1);
    presenter.retryScheduled(0, {2, 4, std::chrono::seconds(4), Refused()});
    return display.last;
}

QString Joined(const QStringList& lines) {
    return lines.join(u' ').simplified();
}

} // namespace

Q_DECLARE_METATYPE(StatusText)

class StatusTextTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        m_dialog = std::make_unique<CTrelvoUIDlg>(std::vector<std::filesystem::path>{},
                                                  m_login.store(), m_server.uploadEndpoint());
        m_dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));
        m_status = m_dialog->findChild<StatusLine*>("IDC_STATUS");
        QVERIFY(m_status != nullptr);
    }
    void cleanupTestCase() { m_dialog.reset(); }

    void theBoxShowsTheWholeOrTheReason_data() {
        QTest::addColumn<StatusText>("text");
        QTest::addColumn<bool>("whole"); // the whole text fits
        const std::string note = LoginNotSavedStatus(LoginSaveFailure::NeedsRights);
        QTest::newRow("login not saved") << StatusText{note, {}} << true;
        QTest::newRow("type the user name")
            << StatusText{std::string(TypeUserNameFirst), {}} << true;
        QTest::newRow("short failure") << Failure({FileOutcome::TimedOut}) << false;
        QTest::newRow("failure with the addresses tried") << Failure(Refused()) << false;
        QTest::newRow("failure and the login not saved") << Failure(Refused(), note) << false;
        TransferOutcome unsure{FileOutcome::MayHaveBeenStored};
        QTest::newRow("may have been stored") << Failure(unsure) << false;
        QTest::newRow("answered early") << Failure({FileOutcome::AnsweredEarly}) << false;
        QTest::newRow("retry") << Retry() << false;
        QTest::newRow("left out") << LeftOutStatus(12, 288, 300) << true;
    }

    void theBoxShowsTheWholeOrTheReason() {
        QFETCH(StatusText, text);
        QFETCH(bool, whole);
        const QString wholeText = FromUtf8(text.whole);
        m_status->setStatus(wholeText, FromUtf8(text.brief));

        const QFontMetrics metrics = m_status->fontMetrics();
        const QRect box = m_status->contentsRect();
        const QStringList& lines = m_status->shownLines();
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.size() * metrics.lineSpacing() - metrics.leading() <= box.height(),
                 qPrintable(lines.join(u'|')));
        for (const QString& line : lines) {
            QVERIFY2(metrics.horizontalAdvance(line) <= box.width(), qPrintable(line));
        }
        // Never cut: the whole, or the brief wording whole.
        const QString shown = Joined(lines);
        QCOMPARE(m_status->showsWhole(), whole);
        QCOMPARE(shown, whole ? wholeText.simplified() : FromUtf8(text.brief).simplified());
        QCOMPARE(m_status->toolTip(), whole ? QString() : wholeText);

        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(m_status);
        QVERIFY(accessible != nullptr);
        QCOMPARE(accessible->text(QAccessible::Name), "Status: " + wholeText);
    }

    // Every way a file can end, and every wait a run tells, with a camera's
    // file name: the box shows the whole or the brief wording, never less.
    void everyEndAndWaitIsShownUncut_data() {
        QTest::addColumn<StatusText>("text");
        for (const TransferOutcome& outcome : EveryFailure()) {
            const std::string name(to_string(outcome.kind));
            QTest::newRow(("failed: " + name).c_str()) << Failure(outcome);
            QTest::newRow(("failed, login not saved: " + name).c_str())
                << Failure(outcome, LoginNotSavedStatus(LoginSaveFailure::Unwritable));
        }
        LastStatus display;
        RunPresenter presenter(display);
        presenter.fileStarted(0, Photo, 1);
        QTest::newRow("uploading") << display.last;
        presenter.cancelGraceStarted(0, std::chrono::seconds(2));
        QTest::newRow("cancelling") << display.last;
        QTest::newRow("left out, many") << LeftOutStatus(288, 12, 300);
    }

    void everyEndAndWaitIsShownUncut() {
        QFETCH(StatusText, text);
        const QString whole = FromUtf8(text.whole);
        m_status->setStatus(whole, FromUtf8(text.brief));
        const QString shown = Joined(m_status->shownLines());
        QVERIFY2(shown == whole.simplified() || shown == FromUtf8(text.brief).simplified(),
                 qPrintable(m_status->shownLines().join(u'|')));
        QCOMPARE(m_status->toolTip(), m_status->showsWhole() ? QString() : whole);
    }

    // A name far longer than any line: the brief wording keeps its start and
    // what fits of the reason, and gives way at its end only.
    void aNameLongerThanTheBoxStillFits() {
        const std::string name(200, 'x');
        const StatusText text = Failure(Refused());
        const QString brief = FromUtf8(text.brief);
        m_status->setStatus(FromUtf8(text.whole) + QString::fromStdString(name),
                            brief + QString::fromStdString(name));
        const QStringList& lines = m_status->shownLines();
        const QFontMetrics metrics = m_status->fontMetrics();
        for (const QString& line : lines) {
            QVERIFY2(metrics.horizontalAdvance(line) <= m_status->contentsRect().width(),
                     qPrintable(line));
        }
        QVERIFY(lines.size() * metrics.lineSpacing() - metrics.leading() <=
                m_status->contentsRect().height());
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
        QVERIFY(brief.startsWith(lines.first()));
    }

private:
    LoopbackServer m_server;
    TempLoginStore m_login;
    std::unique_ptr<CTrelvoUIDlg> m_dialog;
    StatusLine* m_status = nullptr;
};

QTEST_MAIN(StatusTextTest)
#include "StatusTextTest.moc"
