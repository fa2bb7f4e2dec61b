#include "dialog/StatusLine.h"

#include "dialog/AccessibleFactory.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace trelvo {
namespace {

class StatusAccessible : public QAccessibleWidget {
public:
    static constexpr const char* ClassName = "trelvo::StatusLine";

    explicit StatusAccessible(QWidget* status)
        : QAccessibleWidget(status, QAccessible::StatusBar) {}

    QString text(QAccessible::Text kind) const override {
        if (kind != QAccessible::Name) {
            return QAccessibleWidget::text(kind);
        }
        // Qt tells assistive tools of a new name whenever the label's text
        // changes, and only then, as the widget itself carries no name.
        const QString status = static_cast<const QLabel*>(widget())->text();
        return status.isEmpty() ? QStringLiteral("Status") : QStringLiteral("Status: ") + status;
    }
};

// The first lines of `text`, at most `maxLines` of at most `width` pixels,
// broken between words where it can be and inside a word too long for a line.
struct Lines {
    QStringList lines;
    qsizetype rest = -1; // where the text that did not fit begins; -1: none is left
};

Lines Wrapped(const QString& text, const QFont& font, int width, int maxLines) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    Lines wrapped;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (wrapped.lines.size() == maxLines) {
            wrapped.rest = line.textStart();
            break;
        }
        wrapped.lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return wrapped;
}

} // namespace

StatusLine::StatusLine(QWidget* parent)
    : QLabel(parent) {
    InstallAccessible<StatusAccessible>();
}

void StatusLine::setStatus(const QString& whole, const QString& brief) {
    m_brief = brief;
    setText(whole);
    fit();
}

void StatusLine::fit() {
    const QFontMetrics metrics = fontMetrics();
    const int width = contentsRect().width();
    const int maxLines =
        qMax(1, (contentsRect().height() + metrics.leading()) / metrics.lineSpacing());
    Lines whole = Wrapped(text(), font(), width, maxLines);
    m_showsWhole = whole.rest < 0;
    if (m_showsWhole) {
        m_lines = std::move(whole.lines);
    } else {
        const QString brief = m_brief.isEmpty() ? text() : m_brief;
        Lines lines = Wrapped(brief, font(), width, maxLines);
        if (lines.rest >= 0) {
            // Not even the brief wording fits: its end gives way, since it
            // begins with the file and the reason.
            lines = Wrapped(brief, font(), width, maxLines - 1);
            lines.lines << metrics.elidedText(brief.mid(lines.rest).trimmed(), Qt::ElideRight,
                                              width);
        }
        m_lines = std::move(lines.lines);
    }
    setToolTip(m_showsWhole ? QString() : text());
    update();
}

void StatusLine::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    const QFontMetrics metrics = fontMetrics();
    const QRect box = contentsRect();
    // The block stands in the middle of the box, so that a single line keeps
    // to the progress bar's height.
    const int blockHeight =
        static_cast<int>(m_lines.size()) * metrics.lineSpacing() - metrics.leading();
    int y = box.top() + qMax(0, (box.height() - blockHeight) / 2);
    for (const QString& line : m_lines) {
        painter.drawText(QRect(box.left(), y, box.width(), metrics.height()),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, line);
        y += metrics.lineSpacing();
    }
}

void StatusLine::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

void StatusLine::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        fit();
    }
}

} // namespace trelvo
