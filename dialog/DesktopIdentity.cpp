/*
 * Builds the window icon and the background picture from built-in resources and paints the
 * picture, whose QImage sets the logical size while its QIcon only supplies sharper pixels.
 */
#include "dialog/DesktopIdentity.h"

#include "dialog/CTrelvoUIDlg.h"

#include <QPainter>
#include <QPixmap>

namespace trelvo {

QIcon WindowIcon() {
    QIcon builtIn = ProgramIcon();
    QImage large(QStringLiteral(":/res/TrelvoUI@2x.png"));
    if (!builtIn.isNull() && !large.isNull()) {
        // Read as a 16-pixel icon for a ratio of 2 by its name; the window
        // system also wants it as the 32-pixel icon, which it is.
        large.setDevicePixelRatio(1.0);
        builtIn.addPixmap(QPixmap::fromImage(large));
    }
    // An icon from the theme wins; the built-in one is only the fallback.
    return QIcon::fromTheme(QLatin1String(DesktopAppId), builtIn);
}

QIcon BackgroundPicture() {
    QIcon picture;
    picture.addFile(QStringLiteral(":/res/background.bmp"));
    picture.addFile(QStringLiteral(":/res/background@2x.png"));
    return picture;
}

void DrawBackground(QPainter& painter, const QIcon& picture, const QImage& image,
                    qreal devicePixelRatio) {
    if (image.isNull()) {
        return;
    }
    const QRectF target(0, 0, image.width(), image.height() - BackgroundFirstRow);
    if (devicePixelRatio > 1.0 && !picture.isNull()) {
        const QPixmap sharp = picture.pixmap(image.size(), devicePixelRatio);
        const qreal ratio = sharp.devicePixelRatio();
        // A ratio of 1 means the icon gave no denser drawing, so the plain image below serves.
        if (ratio > 1.0) {
            // The source is in device pixels, the target in logical ones: at ratio 2, a 400 by 330
            // image fills 400 by 300 from 800 by 600 pixels starting at row 60.
            painter.drawPixmap(target, sharp,
                               QRectF(0, BackgroundFirstRow * ratio, target.width() * ratio,
                                      target.height() * ratio));
            return;
        }
    }
    painter.drawImage(QPointF(0, 0), image,
                      QRectF(0, BackgroundFirstRow, target.width(), target.height()));
}

} // namespace trelvo
