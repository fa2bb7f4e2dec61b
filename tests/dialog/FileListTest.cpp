// The file list of the real dialog: the marks and words a run leaves on each
// file, the check before anything is sent, and taking files out by the keys
// and by the menu. Runs offscreen and on a real X server.
#include "dialog/CTrelvoUIDlg.h"
#include "dialog/FileListView.h"
#include "tests/dialog/DialogTestSupport.h"

#include <QAccessible>
#include <QAction>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <memory>

using namespace trelvo;
using namespace trelvo::test;

namespace {

const std::string ServerError = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

} // namespace

class FileListTest : public QObject, protected RunFixture {
    Q_OBJECT

private slots:
    void init() { setUpRun(); }
    void cleanup() { tearDownRun(); }

    // Bare names on the picture until a run has something to say of a file;
    // then each file has its mark, and its words for the tooltip and for
    // assistive tools.
    void aFailureLeavesEachFileItsMarkAndWords() {
        auto dialog = openDialog({"a.jpg", "b.jpg", "c.jpg"});
        QCOMPARE(FileListRows(*dialog, Qt::DecorationRole), QStringList({"", "", ""}));
        QVERIFY(!list(*dialog).model()->index(0, 0).data(Qt::DecorationRole).isValid());
        m_server->setScript({Behaviour{}, Replying(ServerError)});
        clickUpload(*dialog);
        QTRY_COMPARE(dialog->runState(), RunState::Idle);

        const QStringList words = {
            "a.jpg: uploaded",
            "b.jpg: not uploaded: the server answered with an error (HTTP 500)",
            "c.jpg: to be uploaded",
        };
        QCOMPARE(FileListRows(*dialog, Qt::AccessibleTextRole), words);
        QCOMPARE(FileListRows(*dialog, Qt::ToolTipRole), words);
        QCOMPARE(FileListRows(*dialog), QStringList({"a.jpg", "b.jpg", "c.jpg"}));
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&list(*dialog));
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(accessible->child(row)->text(QAccessible::Name), words.at(row));
        }
        // Each state its own mark, pending included, drawn on the screen.
        QImage marks[3];
        for (int row = 0; row < 3; ++row) {
            const auto icon = list(*dialog).model()->index(row, 0).data(Qt::DecorationRole);
            QVERIFY(icon.canConvert<QIcon>());
            marks[row] = icon.value<QIcon>().pixmap(16).toImage();
        }
        QVERIFY(marks[0] != marks[1] && marks[1] != marks[2] && marks[0] != marks[2]);
        const QImage shot = list(*dialog).grab().toImage();
        const QRect first = list(*dialog).visualRect(list(*dialog).model()->index(0, 0));
        QVERIFY(first.isValid());
        QVERIFY(shot.rect().contains(first.translated(list(*dialog).viewport()->pos())));
    }

    // One wrong name must not let the files before it go, which a second
    // Upload of the mended list would then have to ask about.
    void theFilesAreCheckedBeforeAnyIsSent() {
        auto dialog = openDialog({"a.jpg", "b.jpg"});
        const std::filesystem::path gone = std::filesystem::path(m_files->path()) / "gone.png";
        QVERIFY(dialog->addFiles(std::span(&gone, 1)));
        clickUpload(*dialog);
        QCOMPARE(dialog->runState(), RunState::Idle);
        QTest::qWait(50);
        QCOMPARE(m_server->connections(), std::size_t{0});
        QCOMPARE(Find<QLabel>(*dialog, "IDC_STATUS")->text(),
                 QString("gone.png: the file was not found (1 of 3 files cannot be sent)"));
        QCOMPARE(FileListRows(*dialog, Qt::AccessibleTextRole),
                 QStringList({"a.jpg: to be uploaded", "b.jpg: to be uploaded",
                              "gone.png: cannot be sent: the file was not found"}));

        // Taken out of the list, it holds nothing back.
        list(*dialog).setFocus(Qt::TabFocusReason);
        list(*dialog).selectionModel()->select(list(*dialog).model()->index(2, 0),
                                               QItemSelectionModel::ClearAndSelect);
        QTest::keyClick(&list(*dialog), Qt::Key_Delete);
        QCOMPARE(FileListRows(*dialog), QStringList({"a.jpg", "b.jpg"}));
        clickUpload(*dialog);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(m_server->stored().size(), std::size_t{2});
    }

    void filesAreRemovedByTheKeysAndByTheMenu_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("Delete") << "delete";
        QTest::newRow("Backspace") << "backspace";
        QTest::newRow("the menu, from the mouse") << "mouse menu";
        QTest::newRow("the menu, from the keyboard") << "keyboard menu";
    }

    void filesAreRemovedByTheKeysAndByTheMenu() {
        QFETCH(QString, way);
        auto dialog = openDialog({"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        FileListView& view = list(*dialog);
        // Two apart, chosen as a user chooses them: a click, then Ctrl and a click.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, rowCentre(view, 0));
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier, rowCentre(view, 2));
        QCOMPARE(view.selectedRows(), (std::vector<std::size_t>{0, 2}));
        if (way == "delete" || way == "backspace") {
            QTest::keyClick(&view, way == "delete" ? Qt::Key_Delete : Qt::Key_Backspace);
        } else {
            QStringList offered;
            QTimer::singleShot(0, this, [&] { offered = chooseFromMenu("Remove from list"); });
            const bool mouse = way == "mouse menu";
            QContextMenuEvent menu(mouse ? QContextMenuEvent::Mouse : QContextMenuEvent::Keyboard,
                                   rowCentre(view, 2),
                                   view.viewport()->mapToGlobal(rowCentre(view, 2)));
            QApplication::sendEvent(view.viewport(), &menu);
            QCOMPARE(offered, QStringList{"Remove from list"});
        }
        QCOMPARE(FileListRows(*dialog), QStringList({"b.jpg", "d.jpg"}));
        QCOMPARE(dialog->filePaths().size(), std::size_t{2});
    }

    // Last in the Tab order, after the link, both ways round from Upload.
    void theListIsTheLastTabStop() {
        auto dialog = openDialog({"a.jpg", "b.jpg"});
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        QWidget* upload = Find<QWidget>(*dialog, "IDOK");
        upload->setFocus(Qt::OtherFocusReason);
        QStringList forward;
        for (int step = 0; step < 7; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            forward << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(forward, QStringList({"IDCANCEL", "IDC_USERNAME", "IDC_PASSWORD", "IDC_SAVE_LOGIN",
                                       "IDC_ACCOUNT_LINK", "IDC_FILE_LIST", "IDOK"}));
        QTest::keyClick(upload, Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), &list(*dialog));
    }

    // The list is a Tab stop only while it holds a file: with the last one
    // gone, the focus goes round to Upload instead of staying on nothing.
    void removingTheLastFileHandsTheFocusOn() {
        auto dialog = openDialog({"a.jpg"});
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        FileListView& view = list(*dialog);
        QCOMPARE(view.focusPolicy(), Qt::StrongFocus);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, rowCentre(view, 0));
        QVERIFY(view.hasFocus());
        QTest::keyClick(&view, Qt::Key_Delete);
        QCOMPARE(FileListRows(*dialog), QStringList{});
        QCOMPARE(view.focusPolicy(), Qt::NoFocus);
        QCOMPARE(QApplication::focusWidget(), Find<QWidget>(*dialog, "IDOK"));
    }

    // During a run the list stays as the run took it.
    void nothingIsRemovedDuringARun() {
        Behaviour held;
        held.holdReply = true;
        m_server->setBehaviour(held);
        auto dialog = openDialog({"a.jpg", "b.jpg"});
        clickUpload(*dialog);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->waitForHeldReply(std::chrono::milliseconds(1)), 10'000);
        FileListView& view = list(*dialog);
        view.selectionModel()->select(view.model()->index(1, 0),
                                      QItemSelectionModel::ClearAndSelect);
        QVERIFY(!view.removeAction()->isEnabled());
        QTest::keyClick(&view, Qt::Key_Delete);
        QCOMPARE(FileListRows(*dialog), QStringList({"a.jpg", "b.jpg"}));
        QCOMPARE(FileListRows(*dialog, Qt::AccessibleTextRole).first(),
                 QString("a.jpg: uploading"));
        m_server->releaseReply();
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(m_server->stored().size(), std::size_t{2});
    }

    // A long name keeps one line, losing its middle, so one file never looks like two.
    void aLongNameIsOneLine() {
        const QString name = QString(60, 'x') + "_the_end.jpg";
        auto dialog = openDialog({name.toStdString(), "b.jpg"});
        FileListView& view = list(*dialog);
        const QRect first = view.visualRect(view.model()->index(0, 0));
        const QRect second = view.visualRect(view.model()->index(1, 0));
        QCOMPARE(first.height(), second.height());
        QVERIFY(first.height() < 2 * view.fontMetrics().height());
        QCOMPARE(view.textElideMode(), Qt::ElideMiddle);
        QVERIFY(!view.wordWrap());
    }

private:
    // Small pictures of these names.
    std::unique_ptr<CTrelvoUIDlg> openDialog(const std::vector<std::string>& names) {
        std::vector<File> files;
        files.reserve(names.size());
        for (const auto& name : names) {
            files.push_back({name, 100});
        }
        return RunFixture::openDialog(files);
    }

    static FileListView& list(CTrelvoUIDlg& dialog) {
        return *dialog.findChild<FileListView*>("IDC_FILE_LIST");
    }
    static QPoint rowCentre(const FileListView& view, int row) {
        return view.visualRect(view.model()->index(row, 0)).center();
    }
    static void clickUpload(CTrelvoUIDlg& dialog) { Find<QPushButton>(dialog, "IDOK")->click(); }

    // Once the context menu is up: what it offers, and `wanted` chosen.
    static QStringList chooseFromMenu(const QString& wanted) {
        QStringList offered;
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) {
            return offered;
        }
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            offered << action->text().remove('&');
            if (action->text().remove('&') == wanted && action->isEnabled()) {
                chosen = action;
            }
        }
        if (chosen != nullptr) {
            chosen->trigger();
        }
        menu->close();
        return offered;
    }
};

QTEST_MAIN(FileListTest)
#include "FileListTest.moc"
