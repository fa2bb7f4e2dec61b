// The dialog at a pixel ratio of 2 (QT_SCALE_FACTOR=2): the picture and the
// icon drawn for it, not the 1x ones doubled; the icon taken from the icon
// theme as the package installs it; and its SVG showing the same drawing.

#include "dialog/CTrelvoUIDlg.h"
#include "dialog/DesktopIdentity.h"
#include "tests/dialog/DialogTestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

using namespace trelvo;
using namespace trelvo::test;

namespace {

QRgb Rgb(const QImage& image, int x, int y) {
    return image.pixel(x, y) & 0xFFFFFFu;
}

// Pixels alone, whatever ratio the image was made for.
QImage Pixels(const QImage& image) {
    // As a pixmap keeps them: premultiplied, which rounds the edges' colours.
    QImage pixels = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    pixels.setDevicePixelRatio(1.0);
    return pixels;
}

} // namespace

class HiDpiTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QCOMPARE(qApp->devicePixelRatio(), 2.0);
        // No icon theme of the machine's: the built-in icon is the one in use.
        QIcon::setThemeSearchPaths({m_noThemes.path().c_str()});
    }

    void theBackgroundIsDrawnForTheRatio() {
        CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf({}));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QImage shot = dialog.grab().toImage();
        QCOMPARE(shot.size(), QSize(960, 616));
        QImage sharp(":/res/background@2x.png");
        QCOMPARE(sharp.size(), QSize(960, 680));
        const QImage& single = dialog.background();

        // The strips beside the controls are the 2x picture from its row 60,
        // pixel for pixel, and not the 1x picture blown up.
        int unlikeDoubled = 0;
        for (int x : {0, 5, 14, 27, 934, 959}) {
            for (int y = 0; y < shot.height(); ++y) {
                QCOMPARE(Rgb(shot, x, y), Rgb(sharp, x, y + 2 * BackgroundFirstRow));
                unlikeDoubled += Rgb(shot, x, y) != Rgb(single, x / 2, y / 2 + BackgroundFirstRow);
            }
        }
        QVERIFY2(unlikeDoubled > 500, qPrintable(QString::number(unlikeDoubled)));
    }

    void theIconIsDrawnForTheRatio() {
        const CTrelvoUIDlg dialog({}, m_login.store(), EndpointOf({}));
        const QImage icon = dialog.windowIcon().pixmap(QSize(16, 16), 2.0).toImage();
        QCOMPARE(icon.size(), QSize(32, 32));
        QCOMPARE(Pixels(icon), Pixels(QImage(":/res/TrelvoUI@2x.png")));
        // Still transparent outside the frame, the frame's grey on its edge.
        QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
        QCOMPARE(Rgb(icon, 0, 11), qRgb(60, 60, 64) & 0xFFFFFFu);
    }

    void theThemeIconIsTakenWhenInstalled() {
        // The icons as the package installs them, under a theme folder of
        // the test's own.
        const TempDir themes;
        const QString hicolor = QString::fromStdString(themes.path()) + "/hicolor";
        const QDir source(QStringLiteral(TRELVO_SOURCE_DIR "/res/icons/hicolor"));
        QStringList folders;
        for (const QString& size : source.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QVERIFY(QDir().mkpath(hicolor + "/" + size + "/apps"));
            const QString name =
                "/" + size + "/apps/" + DesktopAppId + (size == "scalable" ? ".svg" : ".png");
            QVERIFY(QFile::copy(source.path() + name, hicolor + name));
            folders << size + "/apps";
        }
        QCOMPARE(folders.size(), 8);
        QFile index(hicolor + "/index.theme");
        QVERIFY(index.open(QIODevice::WriteOnly));
        QByteArray text =
            "[Icon Theme]\nName=Hicolor\nDirectories=" + folders.join(',').toUtf8() + "\n";
        for (const QString& folder : folders) {
            const QString size = folder.section('x', 0, 0);
            text += "\n[" + folder.toUtf8() + "]\n";
            text += folder.startsWith("scalable")
                        ? "Size=256\nMinSize=8\nMaxSize=512\nType=Scalable\n"
                        : "Size=" + size.toUtf8() + "\nType=Fixed\n";
        }
        index.write(text);
        index.close();

        QIcon::setThemeSearchPaths({QString::fromStdString(themes.path())});
        QIcon::setThemeName("hicolor");
        const QIcon icon = WindowIcon();
        QVERIFY(!icon.isNull());
        // Sizes the built-in icon does not have come from the theme, drawn
        // for them rather than scaled.
        const QImage large = icon.pixmap(QSize(128, 128), 2.0).toImage();
        QCOMPARE(large.size(), QSize(256, 256));
        QCOMPARE(Pixels(large),
                 Pixels(QImage(source.path() + "/256x256/apps/" + DesktopAppId + ".png")));
        QIcon::setThemeSearchPaths({m_noThemes.path().c_str()});
    }

    void theScalableIconIsTheSameDrawing() {
        // Desktops draw the SVG at sizes of their own; it must show what the
        // pixel sizes show.
        QProcess render;
        render.start("rsvg-convert",
                     {"-w", "256", "-h", "256",
                      QStringLiteral(TRELVO_SOURCE_DIR "/res/icons/hicolor/scalable/apps/") +
                          DesktopAppId + ".svg"});
        if (!render.waitForStarted(10'000)) {
            QSKIP("rsvg-convert is not installed (librsvg2-bin, scripts/install-deps)");
        }
        QVERIFY(render.waitForFinished(30'000));
        QCOMPARE(render.exitCode(), 0);
        const QImage drawn = Pixels(QImage::fromData(render.readAllStandardOutput(), "PNG"));
        const QImage pixels =
            Pixels(QImage(QStringLiteral(TRELVO_SOURCE_DIR "/res/icons/hicolor/256x256/apps/") +
                          DesktopAppId + ".png"));
        QCOMPARE(drawn.size(), pixels.size());
        // Only the edges' smoothing and the sky's finer steps may differ.
        int unlike = 0;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                const QRgb a = drawn.pixel(x, y);
                const QRgb b = pixels.pixel(x, y);
                unlike +=
                    std::abs(qRed(a) - qRed(b)) > 40 || std::abs(qGreen(a) - qGreen(b)) > 40 ||
                    std::abs(qBlue(a) - qBlue(b)) > 40 || std::abs(qAlpha(a) - qAlpha(b)) > 40;
            }
        }
        QVERIFY2(unlike < 256 * 256 / 50, qPrintable(QString::number(unlike)));
    }

private:
    TempLoginStore m_login;
    TempDir m_noThemes;
};

QTEST_MAIN(HiDpiTest)
#include "HiDpiTest.moc"
