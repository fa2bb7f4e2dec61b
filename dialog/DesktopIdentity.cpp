#include "dialog/DesktopIdentity.h"

#include "dialog/CTrelvoUIDlg.h"

#include <QPainter>
#include <QPixmap>

namespace trelvo {

QIcon WindowIcon() {
    QIcon builtIn = ProgramIcon();
    if (!builtIn.isNull()) {
        builtIn.addFile(QStringLiteral(":/res/TrelvoUI@2x.png"), QSize(32, 32));
    }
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
        if (ratio > 1.0) {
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
