// What a desktop user meets beyond the dialog's first look: pictures dropped
// from a file manager, a list longer than its place, and the dialog as
// assistive tools see it: names, roles, actions, change events and the Tab
// order in both directions.

#include "dialog/CTrelvoUIDlg.h"
#include "dialog/FileListView.h"
#include "tests/dialog/DialogTestSupport.h"
#include "upload/UploadHost.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QLineEdit>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace trelvo;
using namespace trelvo::test;

namespace {

// The list as something a test may change: scroll it or read its model. FileList() gives the same
// control as const. Find() ends the process when the control is missing, so the result is never
// null.
FileListView* ListView(const QWidget& dialog) {
    return Find<FileListView>(dialog, "IDC_FILE_LIST");
}

// Callers use the result at once, so a missing interface ends the run here. QVERIFY would not do:
// on failure it returns without a value, which only a void function can.
QAccessibleInterface* Accessible(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    if (accessible == nullptr) {
        qFatal("no accessible interface for %s", qPrintable(widget->objectName()));
    }
    return accessible;
}

QString FileUrl(const std::string& path) {
    return QString::fromLatin1(QUrl::toPercentEncoding(QByteArray::fromStdString(path), "/"))
        .prepend("file://");
}

// Offers `data` as a drag would: enter, a move over the list, the drop.
// Returns whether the dialog accepted the enter and the drop.
std::pair<bool, bool> DragAndDrop(QWidget& dialog, const QMimeData& data) {
    const QPoint at = ListView(dialog)->geometry().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(&dialog, &enter);
    // Sent whatever the answer to the enter was, where a real drag would stop at a refusal. So the
    // dialog's check at the drop is tested by itself.
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(&dialog, &drop);
    // Drag and drop events start out ignored, so true here means that the dialog accepted that
    // step.
    return {enter.isAccepted(), drop.isAccepted()};
}

// Where the focus goes at each of `steps` presses of Tab, or of Shift+Tab.
QStringList FocusRound(bool backwards, int steps) {
    QStringList visited;
    for (int i = 0; i < steps; ++i) {
        // Each press goes to whichever control has the focus by then, so the presses walk on from
        // one to the next. There must be a focus widget already, which is why the caller first
        // waits for the window to be active.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab,
                        backwards ? Qt::ShiftModifier : Qt::NoModifier);
        visited << QApplication::focusWidget()->objectName();
    }
    return visited;
}

// Makes "Picture 0.jpg" up to count - 1, ten bytes each, in that order; a count of 0 gives an
// empty list. The capital P is on the disk only: the dialog shows "picture 0.jpg".
std::vector<std::filesystem::path> ManyFiles(const TempDir& dir, int count) {
    std::vector<std::filesystem::path> paths;
    paths.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        paths.emplace_back(MakeFile(dir, "Picture " + std::to_string(i) + ".jpg", 10));
    }
    return paths;
}

} // namespace

// Takes the place of the browser: it writes down each address it is asked to open. It keeps a
// reference to the caller's list, so that list must outlive it.
class UrlSink : public QObject {
    Q_OBJECT

public:
    explicit UrlSink(QList<QUrl>& urls)
        : m_urls(urls) {}

public slots:
    // QDesktopServices finds this slot by its name, given as the string "open", so renaming it
    // means changing that string too; the compiler would not notice.
    void open(const QUrl& url) { m_urls << url; }

private:
    QList<QUrl>& m_urls;
};

// QTest runs each private slot as a test, and a slot ending in _data supplies the rows for the one
// of the same name. Tests build their own dialogs and files; only m_login is shared between them.
class DropAndAccessibilityTest : public QObject {
    Q_OBJECT

private slots:
    void droppedFilesJoinTheList_data() {
        QTest::addColumn<QByteArrayList>("dropped"); // file names in the temporary folder
        QTest::addColumn<QStringList>("names");
        QTest::newRow("one picture") << QByteArrayList{"b.PNG"} << QStringList{"b.png"};
        QTest::newRow("several, in the order given") << QByteArrayList{"z.jpg", "b.PNG", "c d.bmp"}
                                                     << QStringList{"z.jpg", "b.png", "c d.bmp"};
        // The accented capital stays as it is while JPG becomes jpg: in the names shown, only the
        // letters A to Z are made small.
        QTest::newRow("letters beyond A to Z")
            << QByteArrayList{QByteArray("\xc3\x89t\xc3\xa9 01.JPG")}
            << QStringList{QString::fromUtf8("\xc3\x89t\xc3\xa9 01.jpg")};
    }

    void droppedFilesJoinTheList() {
        QFETCH(QByteArrayList, dropped);
        QFETCH(QStringList, names);
        const TempDir dir;
        const std::string first = MakeFile(dir, "First.jpg", 5);
        CTrelvoUIDlg dialog({first}, m_login.store(), EndpointOf({}));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Typed but not yet taken in: a drop must not put the old text back.
        Find<QLineEdit>(dialog, "IDC_USERNAME")->setText("typed");

        std::vector<std::string> paths{first};
        // In text/uri-list a line starting with # is a comment and lines end in CR LF. This one
        // must not count as a file: with one picture dropped, the dialog holds two paths, not
        // three.
        QByteArray list = "# from a file manager\r\n";
        for (const QByteArray& name : dropped) {
            const std::string path = MakeFile(dir, name.toStdString(), 5);
            paths.push_back(path);
            list += FileUrl(path).toLatin1() + "\r\n";
        }
        QMimeData data;
        data.setData("text/uri-list", list);
        QCOMPARE(DragAndDrop(dialog, data), std::make_pair(true, true));

        const auto kept = dialog.filePaths();
        QCOMPARE(kept.size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // The paths keep their capitals, since the file system may tell "b.PNG" from "b.png";
            // only the names shown are changed.
            QCOMPARE(kept[i].native(), paths[i]);
        }
        const QString text = FileListText(dialog);
        QVERIFY2(text.startsWith("Files to be uploaded:\nfirst.jpg\n"), qPrintable(text));
        for (const QString& name : names) {
            // The line breaks on both sides make this match a whole row, not a part of a longer
            // name.
            QVERIFY2(text.contains("\n" + name + "\n"), qPrintable(text));
        }
        // One line for the heading and one for each file: the first file and one dropped give 3. A
        // file listed twice would show up here.
        QCOMPARE(text.count('\n'), 1 + static_cast<int>(paths.size()));
        QCOMPARE(Find<QLineEdit>(dialog, "IDC_USERNAME")->text(), QString("typed"));
    }

    // Two kinds of refusal. What the addresses alone give away is refused at the enter already;
    // what takes a look at the disk, a folder or a missing file, passes the enter and is refused
    // at the drop.
    void dropsThatAreRefused_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("content"); // "$DIR" stands for the temporary folder
        QTest::addColumn<bool>("enterAccepted");
        QTest::newRow("a web address")
            << "text/uri-list" << QByteArray("http://example.invalid/a.jpg") << false;
        QTest::newRow("a file on another machine")
            << "text/uri-list" << QByteArray("file://server/share/a.jpg") << false;
        // One unfit entry refuses the whole drop: a.jpg exists and is local, yet it must not be
        // added alone. The row with the missing file checks the same at the drop.
        QTest::newRow("one remote among local ones")
            << "text/uri-list" << QByteArray("file://$DIR/a.jpg\r\nsmb://server/a.jpg") << false;
        QTest::newRow("plain text naming a file")
            << "text/plain" << QByteArray("file://$DIR/a.jpg") << false;
        QTest::newRow("an empty list") << "text/uri-list" << QByteArray("# nothing\r\n") << false;
        QTest::newRow("a folder") << "text/uri-list" << QByteArray("file://$DIR/") << true;
        QTest::newRow("a file that is gone")
            << "text/uri-list" << QByteArray("file://$DIR/a.jpg\r\nfile://$DIR/gone.jpg") << true;
    }

    void dropsThatAreRefused() {
        QFETCH(QString, format);
        QFETCH(QByteArray, content);
        QFETCH(bool, enterAccepted);
        const TempDir dir;
        MakeFile(dir, "a.jpg", 5);
        CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf({}));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QString before = FileListText(dialog);

        QMimeData data;
        data.setData(format, content.replace("$DIR", QByteArray::fromStdString(dir.path())));
        QCOMPARE(DragAndDrop(dialog, data), std::make_pair(enterAccepted, false));
        QVERIFY(dialog.filePaths().empty());
        QCOMPARE(FileListText(dialog), before);
    }

    void aDropDuringARunIsRefused() {
        Behaviour held;
        held.holdReply = true;
        // Declared before the dialog, so it is destroyed after it, and the dialog never outlives
        // the server it sends to.
        LoopbackServer server(held);
        const MessageCloser closer;
        const TempDir dir;
        const std::string first = MakeFile(dir, "first.jpg", 5);
        const std::string more = MakeFile(dir, "more.jpg", 5);
        CTrelvoUIDlg dialog({first}, m_login.store(), server.uploadEndpoint());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        Find<QLineEdit>(dialog, "IDC_USERNAME")->setText(QStringLiteral("alice"));
        Find<QPushButton>(dialog, "IDOK")->click();
        // The worker waits on the dialog's thread: keep serving it meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(server.waitForHeldReply(std::chrono::milliseconds(1)), 10'000);
        QVERIFY(dialog.isUploadRunning());

        QMimeData data;
        data.setData("text/uri-list", FileUrl(more).toLatin1());
        QCOMPARE(DragAndDrop(dialog, data), std::make_pair(false, false));
        QCOMPARE(dialog.filePaths().size(), std::size_t{1});
        // Until this call the held reply keeps the run going, so the drop above is sure to fall
        // within it. Afterwards the run can finish, and the dialog closes by itself.
        server.releaseReply();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 10'000);
        QCOMPARE(server.connections(), std::size_t{1});
    }

    void aLongListScrollsAndNamesEveryFile() {
        const TempDir dir;
        CTrelvoUIDlg dialog(ManyFiles(dir, 30), m_login.store(), EndpointOf({}));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        FileListView* view = ListView(dialog);
        QTRY_VERIFY(view->isScrolling());
        QVERIFY(view->verticalScrollBar()->isVisible());

        // The last name can be brought into view.
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        // Row 29 is the last of 30. Both rectangles are in the viewport's coordinates, and
        // contains() asks for the whole row, not just its upper edge.
        const QRect last = view->visualRect(view->model()->index(29, 0));
        QVERIFY(view->viewport()->rect().contains(last));

        // Every file, with its state, for whoever cannot see the list.
        QAccessibleInterface* accessible = Accessible(view);
        QCOMPARE(accessible->role(), QAccessible::List);
        QCOMPARE(accessible->text(QAccessible::Name), QString("Files to be uploaded"));
        QCOMPARE(accessible->childCount(), 30);
        for (int i = 0; i < 30; ++i) {
            QCOMPARE(accessible->child(i)->text(QAccessible::Name),
                     QString("picture %1.jpg: to be uploaded").arg(i));
        }

        // Dropped files are shown at once, at the end of the list.
        const std::string dropped = MakeFile(dir, "Dropped.jpg", 5);
        // Back to the top first, so that reaching the end below can only be the work of the drop.
        view->verticalScrollBar()->setValue(0);
        QMimeData data;
        data.setData("text/uri-list", FileUrl(dropped).toLatin1());
        QCOMPARE(DragAndDrop(dialog, data), std::make_pair(true, true));
        // Both sides are read again at each try, because the maximum itself grows with the new
        // row.
        QTRY_COMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
        QCOMPARE(accessible->childCount(), 31);
        QCOMPARE(accessible->child(30)->text(QAccessible::Name),
                 QString("dropped.jpg: to be uploaded"));
    }

    void aShortListLooksAsBefore() {
        // No frame and no scroll bar while every name fits.
        const TempDir dir;
        CTrelvoUIDlg dialog(ManyFiles(dir, 3), m_login.store(), EndpointOf({}));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        FileListView* view = ListView(dialog);
        QVERIFY(!view->isScrolling());
        QVERIFY(!view->verticalScrollBar()->isVisible());
        const QImage shot = dialog.grab().toImage();
        const QImage& picture = dialog.background();
        const QRect frame = view->geometry();
        // Three corners and the middle of the right edge, where a scroll bar would be. Each must
        // show the bare background.
        for (const QPoint point : {frame.topLeft(), frame.bottomRight(), frame.bottomLeft(),
                                   QPoint(frame.right(), frame.center().y())}) {
            // Row y of the dialog shows row y + BackgroundFirstRow of the picture. The mask drops
            // the alpha byte, so only the colours are compared: 0xFF102030 counts as 0x102030.
            QCOMPARE(shot.pixel(point) & 0xFFFFFFu,
                     picture.pixel(point.x(), point.y() + BackgroundFirstRow) & 0xFFFFFFu);
        }
        // ...and with a long list the frame is drawn.
        CTrelvoUIDlg longer(ManyFiles(dir, 30), m_login.store(), EndpointOf({}));
        longer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&longer));
        QTRY_VERIFY(ListView(longer)->isScrolling());
        const QImage framed = longer.grab().toImage();
        QCOMPARE(framed.pixel(ListView(longer)->geometry().topLeft()) & 0xFFFFFFu, 0xFFFFFFu);
    }

    void namesAndRoles() {
        const CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf("127.0.0.1:4711"));
        struct Expected {
            const char* control;
            QAccessible::Role role;
            QString name;
        };
        const Expected expected[] = {
            {"IDOK", QAccessible::Button, "Upload"},
            {"IDCANCEL", QAccessible::Button, "Cancel"},
            {"IDC_USERNAME", QAccessible::EditableText, "Username"},
            {"IDC_PASSWORD", QAccessible::EditableText, "Password"},
            {"IDC_SAVE_LOGIN", QAccessible::CheckBox, "Save login informatin"},
            {"IDC_ACCOUNT_LINK", QAccessible::Link, "Create a trelvo account"},
            {"IDC_STATUS", QAccessible::StatusBar, "Status"},
            {"IDC_PROGRESS", QAccessible::ProgressBar, "Upload progress"},
            {"IDC_FILE_LIST", QAccessible::List, "Files to be uploaded"},
        };
        for (const Expected& item : expected) {
            QAccessibleInterface* accessible = Accessible(Find(dialog, item.control));
            QCOMPARE(accessible->role(), item.role);
            QCOMPARE(accessible->text(QAccessible::Name), item.name);
        }
        QAccessibleInterface* link = Accessible(Find(dialog, "IDC_ACCOUNT_LINK"));
        // The value is the site's bare address; the page that the link opens, checked in
        // theLinkOpensFromEveryWay, has a path as well.
        QCOMPARE(link->text(QAccessible::Value), QString("http://127.0.0.1:4711"));
        QVERIFY(link->actionInterface() != nullptr);
        QVERIFY(link->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::pressAction()));
    }

    void theLinkOpensFromEveryWay_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("Enter") << "enter";
        QTest::newRow("Space") << "space";
        QTest::newRow("the press action of assistive tools") << "action";
    }

    void theLinkOpensFromEveryWay() {
        QFETCH(QString, way);
        QList<QUrl> opened;
        UrlSink sink(opened);
        // The handler holds for the whole process and catches http addresses before any browser is
        // started.
        QDesktopServices::setUrlHandler("http", &sink, "open");
        CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf("127.0.0.1:4711"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QWidget* link = Find(dialog, "IDC_ACCOUNT_LINK");
        link->setFocus(Qt::TabFocusReason);
        if (way == "enter") {
            QTest::keyClick(link, Qt::Key_Return);
        } else if (way == "space") {
            QTest::keyClick(link, Qt::Key_Space);
        } else {
            Accessible(link)->actionInterface()->doAction(
                QAccessibleActionInterface::pressAction());
        }
        // Done before the comparisons, which leave the function on failure and would otherwise
        // keep the handler in place for the next row.
        QDesktopServices::unsetUrlHandler("http");
        // Comparing the whole list also shows that one key press or action opens the page once,
        // not twice.
        QCOMPARE(opened, QList<QUrl>{QUrl("http://127.0.0.1:4711/createaccount.php")});
        QVERIFY(dialog.isVisible());
    }

    void tabGoesRoundBothWays_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<QStringList>("order");
        const QStringList tabStops = {"IDOK",         "IDCANCEL",       "IDC_USERNAME",
                                      "IDC_PASSWORD", "IDC_SAVE_LOGIN", "IDC_ACCOUNT_LINK"};
        // The list is a stop once it holds anything, the last one, so that
        // the others keep their order.
        QTest::newRow("an empty list") << 0 << tabStops;
        const QStringList withList = tabStops + QStringList{"IDC_FILE_LIST"};
        QTest::newRow("a list that fits") << 3 << withList;
        QTest::newRow("a list that scrolls") << 30 << withList;
    }

    void tabGoesRoundBothWays() {
        QFETCH(int, files);
        QFETCH(QStringList, order);
        const TempDir dir;
        CTrelvoUIDlg dialog(ManyFiles(dir, files), m_login.store(), EndpointOf({}));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // The 10 only separates the rows of this test: 0 and 3 files must not scroll, 30 must. It
        // is not the number of names that fit.
        QTRY_COMPARE(ListView(dialog)->isScrolling(), files > 10);
        QCOMPARE(QApplication::focusWidget()->objectName(), QString("IDOK"));

        // Twice round, so that no control holds the focus back on the way.
        const int steps = 2 * static_cast<int>(order.size());
        QStringList forward;
        QStringList backward;
        // Both walks start at order[0], IDOK. With six stops, step 1 expects index 1 forward and
        // (6 - 1) % 6 = 5 backward. At step 6 the backward sum is 6 - 0 = 6, which the outer %
        // brings back to 0.
        for (int i = 1; i <= steps; ++i) {
            forward << order.at(i % order.size());
            backward << order.at((order.size() - i % order.size()) % order.size());
        }
        QCOMPARE(FocusRound(false, steps), forward);
        // Needs no new start: two full rounds forward have brought the focus back to IDOK.
        QCOMPARE(FocusRound(true, steps), backward);
    }

    void theFocusIsVisibleOnTheLinkAndTheList() {
        const TempDir dir;
        CTrelvoUIDlg dialog(ManyFiles(dir, 30), m_login.store(), EndpointOf({}));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QTRY_VERIFY(ListView(dialog)->isScrolling());
        for (const char* name : {"IDC_ACCOUNT_LINK", "IDC_FILE_LIST"}) {
            QWidget* control = Find(dialog, name);
            const QImage without = control->grab().toImage();
            control->setFocus(Qt::TabFocusReason);
            QVERIFY(control->hasFocus());
            const QImage with = control->grab().toImage();
            int changed = 0;
            for (int y = 0; y < with.height(); ++y) {
                for (int x = 0; x < with.width(); ++x) {
                    changed += with.pixel(x, y) != without.pixel(x, y);
                }
            }
            // Asks for more than 40 changed pixels, so that a few stray ones do not pass for a
            // visible focus mark.
            QVERIFY2(changed > 40, qPrintable(QString("%1: %2 pixels").arg(name).arg(changed)));
            Find(dialog, "IDOK")->setFocus(Qt::TabFocusReason);
        }
    }

private:
    TempLoginStore m_login;
};

// Supplies main(), which creates the application object and runs the tests. The .moc include below
// is needed because classes with Q_OBJECT are declared in this .cpp and not in a header.
QTEST_MAIN(DropAndAccessibilityTest)
#include "DropAndAccessibilityTest.moc"
