// The dialog as the user meets it before any upload: its controls, texts and
// order, the file list from the command line, the keyboard, the account link,
// the colours over the picture and the fonts.

#include "dialog/CTrelvoUIDlg.h"
#include "dialog/CommandLine.h"
#include "dialog/LinkLabel.h"
#include "tests/dialog/DialogTestSupport.h"
#include "upload/UploadHost.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDesktopServices>
#include <QLineEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

using namespace trelvo;
using namespace trelvo::test;

namespace {

// Builds the dialog in-process from a file list, a login store and an endpoint, then compares its
// widgets, pixels and signals with fixed expectations. Controls are looked up by object name, and
// this list of names is shared: the child order, font and accessibility checks walk all of it.
// Tests that depend on focus or on drawn pixels show the dialog and wait for its window before
// they act, while the others read a dialog that was never shown. No test here gets as far as a
// transfer, because the only one that triggers Upload answers the file chooser with an empty list.
const QStringList TemplateOrder = {
    "IDOK",          "IDCANCEL",         "IDC_FILE_LIST", "usernameLabel",
    "passwordLabel", "IDC_USERNAME",     "IDC_PASSWORD",  "IDC_SAVE_LOGIN",
    "IDC_STATUS",    "IDC_ACCOUNT_LINK", "IDC_PROGRESS",  "versionLabel",
};

// The link label's text is markup, so it is parsed as a document and read back as plain text. The
// comparison then covers the words the user sees and does not depend on the tags around them.
QString PlainText(const QString& html) {
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

// Image colours without alpha, so a grab and the picture compare exactly.
QRgb Rgb(const QImage& image, int x, int y) {
    // pixel() returns 0xAARRGGBB and the mask drops the top byte. An expected value built with
    // qRgb() carries alpha 255 and needs the same mask: qRgb(60, 60, 64) is 0xFF3C3C40 and
    // compares as 0x3C3C40.
    return image.pixel(x, y) & 0xFFFFFFu;
}

} // namespace

// Stands in for the browser. QDesktopServices finds the handler's slot by its name at run time, so
// the class needs Q_OBJECT and the slot must stay named as the string passed to setUrlHandler; a
// rename would still compile.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls << url; }
};

// Qt Test runs the private slots as tests. A slot whose name ends in _data is not a test itself:
// it fills the table for the slot of the same name, which then runs once for each row.
class DialogTest : public QObject {
    Q_OBJECT

private slots:
    void controlsTextsAndFrame() {
        CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf("127.0.0.1:4711"));

        // The file list stands in its place inside the frame that scrolls it.
        QStringList order;
        // children() lists the direct children in the order they were added, and also holds
        // objects that are not widgets, which both casts pass over.
        for (QObject* child : dialog.children()) {
            // This cast has to come first. A scroll area is a widget too, so the second branch
            // would list the frame's own name instead of IDC_FILE_LIST.
            if (auto* scroll = qobject_cast<QScrollArea*>(child)) {
                order << scroll->widget()->objectName();
            } else if (auto* widget = qobject_cast<QWidget*>(child)) {
                order << widget->objectName();
            }
        }
        // The whole list is compared, so an extra, missing or unnamed child widget fails as surely
        // as a swapped pair. A control added to the dialog must be added to TemplateOrder at the
        // same position.
        QCOMPARE(order, TemplateOrder);

        QCOMPARE(Find<QPushButton>(dialog, "IDOK")->text(), QString("Upload"));
        QCOMPARE(Find<QPushButton>(dialog, "IDCANCEL")->text(), QString("Cancel"));
        // The template's texts with their mnemonics.
        QCOMPARE(Find<QLabel>(dialog, "usernameLabel")->text(), QString("&Username:"));
        QCOMPARE(Find<QLabel>(dialog, "passwordLabel")->text(), QString("&Password:"));
        QCOMPARE(Find<QCheckBox>(dialog, "IDC_SAVE_LOGIN")->text(),
                 QString("&Save login informatin"));
        QCOMPARE(Find<QLabel>(dialog, "versionLabel")->text(), QString("v 1.0"));
        const QString link = Find<QLabel>(dialog, "IDC_ACCOUNT_LINK")->text();
        QCOMPARE(PlainText(link), QString("Create a trelvo account"));
        // The quote right after the port makes this strict: the link's href is the bare server
        // address, while the page that opens has a path, which accountLinkOpensTheAccountPage
        // checks.
        QVERIFY2(link.contains("href=\"http://127.0.0.1:4711\""), qPrintable(link));

        QVERIFY(Find<QPushButton>(dialog, "IDOK")->isDefault());
        QVERIFY(!Find<QPushButton>(dialog, "IDCANCEL")->isDefault());
        QCOMPARE(Find<QLineEdit>(dialog, "IDC_PASSWORD")->echoMode(), QLineEdit::Password);
        QCOMPARE(Find<QLineEdit>(dialog, "IDC_USERNAME")->echoMode(), QLineEdit::Normal);

        // 220 x 154 dialog units; no resizing, minimising or maximising.
        QCOMPARE(dialog.size(), QSize(480, 308));
        // Equal minimum and maximum sizes are what make the window impossible to resize.
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        const Qt::WindowFlags flags = dialog.windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(!dialog.windowIcon().isNull());
    }

    void caption_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("caption");
        QTest::newRow("the service") << ""
                                     << "Upload pictures to my trelvo (upload.trelvo.com)";
        QTest::newRow("a test server") << "127.0.0.1:4711"
                                       << "Upload pictures to my trelvo (127.0.0.1:4711)";
        QTest::newRow("port 80 is not named") << "staging.example:80"
                                              << "Upload pictures to my trelvo (staging.example)";
    }

    void caption() {
        QFETCH(QString, server);
        QFETCH(QString, caption);
        const CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf(server.toStdString()));
        QCOMPARE(dialog.windowTitle(), caption);
    }

    void initialState_data() {
        QTest::addColumn<QString>("savedUser");
        QTest::addColumn<QString>("savedPassword");
        // The null strings do double duty: they tell the test to save nothing, and they are the
        // texts expected in both fields.
        QTest::newRow("nothing saved") << QString() << QString();
        // Umlauts, a space and quotation marks in the password show that saving and loading bring
        // it back unchanged.
        QTest::newRow("a saved login") << "alice"
                                       << "pässwörd \"1\"";
    }

    void initialState() {
        QFETCH(QString, savedUser);
        QFETCH(QString, savedPassword);
        // A store of its own, because one row saves a login that would otherwise turn up in the
        // fields of later tests.
        const TempLoginStore login;
        if (!savedUser.isEmpty()) {
            QVERIFY(login.store().save(savedUser, savedPassword));
        }
        const CTrelvoUIDlg dialog({}, login.store(), EndpointOf({}));
        QCOMPARE(Find<QLineEdit>(dialog, "IDC_USERNAME")->text(), savedUser);
        QCOMPARE(Find<QLineEdit>(dialog, "IDC_PASSWORD")->text(), savedPassword);
        // Checked whatever was saved; the box itself is never saved.
        QVERIFY(Find<QCheckBox>(dialog, "IDC_SAVE_LOGIN")->isChecked());
        QCOMPARE(Find<QLabel>(dialog, "IDC_STATUS")->text(), QString());
        // The dialog is never shown here, so isVisible() would be false for every control.
        // isVisibleTo() asks whether the bar would appear once the dialog does.
        QVERIFY(!Find(dialog, "IDC_PROGRESS")->isVisibleTo(&dialog));
        QVERIFY(!dialog.isUploadRunning());
    }

    // Both columns have the same length in every row: duplicates and empty arguments keep their
    // own entry, and nothing is merged or dropped. Only A to Z in the last path component are
    // lower-cased, so /D/Été/Ärger.JPG is listed as Ärger.jpg with its capital umlaut.
    void fileList_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("names");

        QTest::newRow("no arguments") << QStringList() << QStringList();
        QTest::newRow("capitals lower-cased in the name only")
            << QStringList{"/Photos/Holiday/IMG_0042.JPG"} << QStringList{"img_0042.jpg"};
        QTest::newRow("letters beyond A to Z unchanged")
            << QStringList{"/D/Été/Ärger.JPG"} << QStringList{"Ärger.jpg"};
        QTest::newRow("spaces within one argument")
            << QStringList{"/my pictures/Holiday/IMG 01.png"} << QStringList{"img 01.png"};
        QTest::newRow("the same path twice")
            << QStringList{"/p/Cat.bmp", "/p/Cat.bmp"} << QStringList{"cat.bmp", "cat.bmp"};
        QTest::newRow("an empty argument")
            << QStringList{"/p/a.png", "", "/p/b.png"} << QStringList{"a.png", "", "b.png"};
        QTest::newRow("a bare file name") << QStringList{"Cat.JPG"} << QStringList{"cat.jpg"};

        QStringList many;
        QStringList manyNames;
        for (int i = 0; i < 300; ++i) {
            many << QString("/p/F%1.JPG").arg(i);
            manyNames << QString("f%1.jpg").arg(i);
        }
        QTest::newRow("300 arguments") << many << manyNames;
        // 399 letters and the leading slash make the 400 characters.
        const QString longName = QString(399, 'A');
        QTest::newRow("a 400-character argument")
            << QStringList{"/" + longName} << QStringList{longName.toLower()};
    }

    void fileList() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, names);

        CommandLineArguments commandLine("/usr/bin/TrelvoUI", arguments);

        const CTrelvoUIDlg dialog(
            ParseStartCommandLine(commandLine.argc(), commandLine.argv()).files, m_login.store(),
            EndpointOf({}));
        const auto paths = dialog.filePaths();
        QCOMPARE(paths.size(), static_cast<std::size_t>(arguments.size()));
        // argv[0] is the program, so path i belongs to argv[i + 1]. Comparing with the raw
        // argument bytes keeps any text conversion out of the check.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // Whole and in its own case, so the file that opens is the one named.
            QCOMPARE(paths[i].native(), std::string(commandLine.argv()[i + 1]));
        }
        // Every name ends its own line, including an empty one: a.png, an empty argument and b.png
        // give "Files to be uploaded:\na.png\n\nb.png\n". With no arguments only the heading line
        // remains.
        QString expected = "Files to be uploaded:\n";
        for (const QString& name : names) {
            expected += name + '\n';
        }
        QCOMPARE(FileListText(dialog), expected);
    }

    void argumentBytesKeptWhole() {
        // Not every file name is valid UTF-8; the path must still open the file.
        std::string program = "TrelvoUI";
        // The bytes FF and FE never occur in valid UTF-8, so a detour through QString would
        // replace them and the path would no longer match. The space also ends the second hex
        // escape; without it the B would be read as another hex digit.
        std::string odd = "/p/\xff\xfe Bild.JPG";
        // Built like a real argv: writable strings with a closing null pointer that argc, 2 here,
        // does not count.
        char* argv[] = {program.data(), odd.data(), nullptr};
        const auto paths = ParseStartCommandLine(2, argv).files;
        QCOMPARE(paths.size(), std::size_t{1});
        QCOMPARE(paths[0].native(), odd);
    }

    void tabOrderAndFirstFocus() {
        CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf({}));
        dialog.show();
        // focusWidget() is null until the window is active, so the wait must come before any use
        // of it.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QCOMPARE(QApplication::focusWidget(), Find(dialog, "IDOK"));

        QStringList visited;
        // Five presses visit the other stops and the sixth must come back to IDOK, which shows
        // that the ring is closed and that neither the file list nor the progress bar takes part
        // in it.
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited, QStringList({"IDCANCEL", "IDC_USERNAME", "IDC_PASSWORD", "IDC_SAVE_LOGIN",
                                       "IDC_ACCOUNT_LINK", "IDOK"}));
    }

    // Alt and the underlined letter reach the field a label names, and the
    // box, whose focus ring must show on the dark picture.
    void mnemonicsReachTheirFields() {
        CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf({}));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // Sends Alt and the key to whatever has the focus and returns the name of the control that
        // has it afterwards. The presses therefore build on each other: Alt+P is sent from the
        // user name field.
        const auto press = [&](Qt::Key key) {
            QTest::keyClick(QApplication::focusWidget(), key, Qt::AltModifier);
            return QApplication::focusWidget()->objectName();
        };
        QCOMPARE(press(Qt::Key_U), QString("IDC_USERNAME"));
        QCOMPARE(press(Qt::Key_P), QString("IDC_PASSWORD"));
        auto* box = Find<QCheckBox>(dialog, "IDC_SAVE_LOGIN");
        QVERIFY(box->isChecked());
        QCOMPARE(press(Qt::Key_S), QString("IDC_SAVE_LOGIN"));
        QTRY_VERIFY(!box->isChecked()); // a mnemonic clicks as a short press does

        // Alt+S has just left the focus on the box, so this grab includes its focus ring. Moving
        // the focus before it would take the ring away.
        const QImage ring = box->grab().toImage();
        int light = 0;
        for (int y = 0; y < ring.height(); ++y) {
            for (int x = 0; x < ring.width(); ++x) {
                // Counts exact matches only, so pixels blended with the picture behind them do not
                // help to reach the threshold.
                light += ring.pixelColor(x, y) == LightOnPicture ? 1 : 0;
            }
        }
        QVERIFY2(light > 20, qPrintable(QString::number(light)));
    }

    void keysAndFrameGiveTheCommands_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("action");
        // 2 is the code that finished() must carry. 1 stands for Upload and is never compared with
        // a signal, since the dialog is expected to stay open in those rows.
        QTest::addColumn<int>("result");
        QTest::newRow("Enter in the user name runs Upload") << "IDC_USERNAME"
                                                            << "enter" << 1;
        QTest::newRow("Enter on the check box runs Upload") << "IDC_SAVE_LOGIN"
                                                            << "enter" << 1;
        QTest::newRow("Enter on Cancel is Cancel") << "IDCANCEL"
                                                   << "enter" << 2;
        QTest::newRow("Escape is Cancel") << "IDC_PASSWORD"
                                          << "escape" << 2;
        QTest::newRow("the close button is Cancel") << "IDOK"
                                                    << "close" << 2;
    }

    void keysAndFrameGiveTheCommands() {
        QFETCH(QString, focus);
        QFETCH(QString, action);
        QFETCH(int, result);
        // An empty list: Upload asks for the files, and a cancel leaves the
        // dialog open and idle.
        const MessageCloser closer;
        CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf("127.0.0.1:9"));
        int asked = 0;
        // An empty vector is the answer of a user who cancels the chooser. The counter shows
        // whether Upload ran at all, and must stay 0 in the rows that cancel.
        dialog.setFileChooser([&](QWidget*) {
            ++asked;
            return std::vector<std::filesystem::path>{};
        });
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // The focused control decides what Enter does: in an edit or on the check box it reaches
        // the default button, IDOK, while on IDCANCEL it presses that button.
        Find(dialog, focus)->setFocus(Qt::TabFocusReason);

        if (action == "enter") {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        } else if (action == "escape") {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        } else {
            dialog.close();
        }
        // Waiting for the chooser first matters: finished() is checked only once the command has
        // run, so a count of 0 means that the dialog stayed open and not that nothing has happened
        // yet.
        if (result == 1) {
            QTRY_COMPARE(asked, 1);
            QCOMPARE(finished.count(), 0);
            QCOMPARE(dialog.runState(), RunState::Idle);
            QCOMPARE(closer.texts(), QStringList{});
            return;
        }
        QTRY_COMPARE(finished.count(), 1);
        // The first argument of the first emission, which is the dialog's result code.
        QCOMPARE(finished.at(0).at(0).toInt(), result);
        QCOMPARE(asked, 0);
        QCOMPARE(closer.texts(), QStringList{});
    }

    void cancelWhenIdleSavesNothing() {
        // A store of its own again, so that the empty user name at the end can only mean that this
        // dialog saved nothing.
        const TempLoginStore login;
        CTrelvoUIDlg dialog({}, login.store(), EndpointOf({}));
        QSignalSpy finished(&dialog, &QDialog::finished);
        Find<QLineEdit>(dialog, "IDC_USERNAME")->setText("bob");
        Find<QLineEdit>(dialog, "IDC_PASSWORD")->setText("hunter2");
        // With the box checked and both fields filled, the cancel is the only reason left for not
        // saving.
        QVERIFY(Find<QCheckBox>(dialog, "IDC_SAVE_LOGIN")->isChecked());
        Find<QPushButton>(dialog, "IDCANCEL")->click();
        // click() runs the whole cancel before it returns, so the signal is counted without
        // waiting.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), 2);
        QCOMPARE(login.store().load().userName, QString());
    }

    void accountLinkOpensTheAccountPage() {
        UrlRecorder recorder;
        // Takes over every http URL opened by this process, so no browser starts while the test
        // runs.
        QDesktopServices::setUrlHandler("http", &recorder, "open");
        CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf("127.0.0.1:4711"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));

        // From the keyboard: Tab onto the link, then Enter.
        Find(dialog, "IDC_SAVE_LOGIN")->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), Find(dialog, "IDC_ACCOUNT_LINK"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // The handler can go at once and the record is read without waiting, which relies on the
        // key press opening the URL before keyClick returns.
        QDesktopServices::unsetUrlHandler("http");

        // The full list is compared, so a second opening from the same key press would fail too.
        QCOMPARE(recorder.urls, QList<QUrl>{QUrl("http://127.0.0.1:4711/createaccount.php")});
        // Enter on the link must not also reach the dialog and end it.
        QVERIFY(dialog.isVisible());
    }

    void staticsWhiteOnThePicture() {
        CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf({}));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QImage shot = dialog.grab().toImage();
        const QImage& picture = dialog.background();
        // The picture has 340 rows and the window 308. Window row 0 shows picture row 30 and row
        // 307 shows row 337, so the last two picture rows are not shown either.
        QCOMPARE(picture.size(), QSize(480, 340));
        QCOMPARE(shot.size(), QSize(480, 308));

        // The strips left and right of the controls show the picture from its
        // row 30 down, unscaled; the top band of 30 rows never shows.
        for (int x : {0, 7, 14, 466, 479}) {
            for (int y = 0; y < shot.height(); ++y) {
                QCOMPARE(Rgb(shot, x, y), Rgb(picture, x, y + BackgroundFirstRow));
            }
        }
        // The empty status line and the file list below its heading have no
        // background of their own.
        for (const QPoint point :
             {QPoint(300, 240), QPoint(460, 250), QPoint(250, 200), QPoint(400, 150)}) {
            QCOMPARE(Rgb(shot, point.x(), point.y()),
                     Rgb(picture, point.x(), point.y() + BackgroundFirstRow));
        }
        // ...and white text, a colour the picture does not have.
        const QWidget* list = Find(dialog, "IDC_FILE_LIST");
        // The list lies inside the scroll area, so its corner is mapped to dialog coordinates,
        // those of the grab. Taking 170 off the bottom leaves the strip with the heading; a change
        // to the list's height moves that edge.
        const QRect heading =
            QRect(list->mapTo(&dialog, QPoint(0, 0)), list->size()).adjusted(0, 0, 0, -170);
        int white = 0;
        for (int y = heading.top(); y <= heading.bottom(); ++y) {
            for (int x = heading.left(); x <= heading.right(); ++x) {
                // Above 240 in each channel rather than exactly 255, so that slightly smoothed
                // glyph pixels count as well.
                white += qRed(shot.pixel(x, y)) > 240 && qGreen(shot.pixel(x, y)) > 240 &&
                         qBlue(shot.pixel(x, y)) > 240;
            }
        }
        QVERIFY2(white > 20, qPrintable(QString::number(white)));

        for (const char* name : {"IDC_FILE_LIST", "usernameLabel", "passwordLabel",
                                 "IDC_SAVE_LOGIN", "IDC_STATUS", "versionLabel"}) {
            const QWidget* control = Find(dialog, name);
            QCOMPARE(control->palette().color(QPalette::WindowText), QColor(Qt::white));
            // A control that filled its own background would cover the picture.
            QVERIFY(!control->autoFillBackground());
        }
        // Edits and buttons keep the standard colours.
        for (const char* name : {"IDC_USERNAME", "IDC_PASSWORD", "IDOK", "IDCANCEL"}) {
            const QWidget* control = Find(dialog, name);
            // The application's palette for this kind of widget is the reference, so the test
            // holds under any desktop colours and fails only if the dialog overrides a role.
            const QPalette standard = QApplication::palette(control);
            for (const auto role : {QPalette::Base, QPalette::Text, QPalette::Button,
                                    QPalette::ButtonText, QPalette::WindowText}) {
                QCOMPARE(control->palette().color(role), standard.color(role));
            }
        }
    }

    void boldControlsOwnFontKept() {
        const CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf({}));
        const QFont own = dialog.font();
        QCOMPARE(own.family(), QString("Verdana"));
        QCOMPARE(own.pointSize(), 9);
        // resolveMask() records which font attributes were set explicitly, as opposed to left at
        // their defaults.
        QVERIFY(!(dialog.font().resolveMask() & QFont::StyleResolved));
        for (const QString& name : TemplateOrder) {
            const QFont font = Find(dialog, name)->font();
            // Checked along with the weight itself: the bold must have been set, not merely be
            // what the font happens to default to.
            QVERIFY2(font.resolveMask() & QFont::WeightResolved, qPrintable(name));
            QCOMPARE(font.weight(), QFont::Bold);
            QCOMPARE(font.family(), own.family());
            QCOMPARE(font.pointSize(), own.pointSize());
        }
        // Windows of their own, such as the message boxes, do not inherit it.
        QMessageBox box(QMessageBox::NoIcon, "t", "x", QMessageBox::Ok,
                        const_cast<CTrelvoUIDlg*>(&dialog));
        QCOMPARE(box.font(), QApplication::font(&box));
    }

    void iconKeepsItsTransparency() {
        const CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf({}));
        const QImage icon = dialog.windowIcon().pixmap(16, 16).toImage();
        QCOMPARE(icon.size(), QSize(16, 16));
        // The top-left corner lies outside the picture's frame; (0, 5) on its edge.
        QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(icon.pixel(15, 0)), 0);
        QCOMPARE(qAlpha(icon.pixel(0, 5)), 255);
        // On the frame's edge the pixel is fully opaque, so its colour can be compared without any
        // blending.
        QCOMPARE(Rgb(icon, 0, 5), qRgb(60, 60, 64) & 0xFFFFFFu);
    }

    void opensCentredOnTheScreen() {
        CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf({}));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The available area leaves out panels and docks, so its centre can differ from that of
        // the whole screen.
        const QPoint centre = dialog.screen()->availableGeometry().center();
        // The frame includes the title bar, so the window as the user sees it is what must be
        // centred. The distance adds both axes: 4 across and 2 down passes, 4 and 3 does not.
        const QPoint own = dialog.frameGeometry().center();
        // Within the frame's few pixels.
        QVERIFY2((own - centre).manhattanLength() <= 6,
                 qPrintable(QString("centre %1,%2 on a screen centred at %3,%4")
                                .arg(own.x())
                                .arg(own.y())
                                .arg(centre.x())
                                .arg(centre.y())));
    }

    void everyControlIsNamedForAssistiveTools() {
        const CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf({}));
        for (const QString& name : TemplateOrder) {
            // Qt keeps and owns these interfaces, so the test must not delete them.
            QAccessibleInterface* accessible =
                QAccessible::queryAccessibleInterface(Find(dialog, name));
            QVERIFY(accessible != nullptr);
            QVERIFY2(!accessible->text(QAccessible::Name).isEmpty(), qPrintable(name));
        }
        // The buddy is also where a label's mnemonic sends the focus, so losing it would break
        // Alt+U and Alt+P as well.
        QCOMPARE(Find<QLabel>(dialog, "usernameLabel")->buddy(), Find(dialog, "IDC_USERNAME"));
        QCOMPARE(Find<QLabel>(dialog, "passwordLabel")->buddy(), Find(dialog, "IDC_PASSWORD"));
        // A name alone is not enough for the progress bar: the value interface is what lets a
        // screen reader announce how far it has come.
        QVERIFY(
            QAccessible::queryAccessibleInterface(Find(dialog, "IDC_PROGRESS"))->valueInterface() !=
            nullptr);
    }

private:
    // Shared by the tests that never save. A login stored here would fill the fields of every
    // dialog built after it, so a test that saves, or checks that nothing was saved, takes a local
    // store.
    TempLoginStore m_login;
};

// Supplies main() with a QApplication, which the widgets need. The include after it brings in the
// meta-object code of both Q_OBJECT classes, which are defined in a source file and not in a
// header.
QTEST_MAIN(DialogTest)
#include "DialogTest.moc"
