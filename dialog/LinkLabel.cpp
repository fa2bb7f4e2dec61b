#include "dialog/LinkLabel.h"

#include "dialog/AccessibleFactory.h"

#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStyleOptionButton>
#include <QTextDocument>

namespace trelvo {

void DrawFocusRing(QPainter& painter, const QRect& ring) {
    QPen pen(LightOnPicture);
    pen.setStyle(Qt::DotLine);
    painter.setPen(pen);
    painter.drawRect(ring.adjusted(0, 0, -1, -1));
}

namespace {

class LinkAccessible : public QAccessibleWidget {
public:
    static constexpr const char* ClassName = "trelvo::LinkLabel";

    explicit LinkAccessible(QWidget* link)
        : QAccessibleWidget(link, QAccessible::Link) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) {
            return static_cast<const LinkLabel*>(widget())->href();
        }
        return QAccessibleWidget::text(kind);
    }
    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == pressAction()) {
            static_cast<LinkLabel*>(widget())->activate();
        } else {
            QAccessibleWidget::doAction(action);
        }
    }
};

} // namespace

LinkLabel::LinkLabel(QWidget* parent)
    : QLabel(parent) {
    InstallAccessible<LinkAccessible>();
}

QString LinkLabel::href() const {
    static const QRegularExpression anchor(QStringLiteral("<a\\s[^>]*href=\"([^\"]*)\""));
    const QRegularExpressionMatch match = anchor.match(text());
    if (!match.hasMatch()) {
        return {};
    }
    // The captured attribute is still HTML-escaped; passing it through a document turns
    // "?a=1&amp;b=2" into "?a=1&b=2". Only a double-quoted href matches the pattern.
    QTextDocument unescape;
    unescape.setHtml(match.captured(1));
    return unescape.toPlainText();
}

void LinkLabel::activate() {
    emit linkActivated(href());
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
    // The whole label is the link: the keys that press a button open it.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // A held key opens the link once; its repeats are still accepted, so they do not travel on
        // to the parent widget.
        if (!event->isAutoRepeat()) {
            activate();
        }
        event->accept();
        return;
    default:
        QLabel::keyPressEvent(event);
    }
}

void LinkLabel::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (!hasFocus()) {
        return;
    }
    // Around the link text, in the link's own light colour, which stands out
    // on the dark film behind it.
    QTextDocument document;
    document.setDefaultFont(font());
    document.setDocumentMargin(0);
    document.setHtml(text());
    const int width = qMin(static_cast<int>(document.idealWidth()) + 3, contentsRect().width());
    const int height = qMin(fontMetrics().height() + 2, contentsRect().height());
    QPainter painter(this);
    DrawFocusRing(painter, QRect(contentsRect().topLeft(), QSize(width, height)));
}

void LinkLabel::focusInEvent(QFocusEvent* event) {
    QLabel::focusInEvent(event);
    // Schedules a repaint, since paintEvent draws the ring only while the label has focus.
    update();
}

void LinkLabel::focusOutEvent(QFocusEvent* event) {
    QLabel::focusOutEvent(event);
    update();
}

FramedCheckBox::FramedCheckBox(QWidget* parent)
    : QCheckBox(parent) {}

void FramedCheckBox::paintEvent(QPaintEvent* event) {
    QCheckBox::paintEvent(event);
    if (!hasFocus()) {
        return;
    }
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect ring = style()->subElementRect(QStyle::SE_CheckBoxFocusRect, &option, this);
    QPainter painter(this);
    DrawFocusRing(painter, ring);
}

} // namespace trelvo
