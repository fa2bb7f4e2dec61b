#include "dialog/FileListView.h"

#include "dialog/AccessibleFactory.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>

namespace trelvo {
namespace {

// The frame is drawn by hand inside a fixed margin: a frame that came and
// went with the scroll bar would change the room for the names and could
// bring the scroll bar back and forth.
constexpr int FrameMargin = 1;

// Names the list and lists its names, whatever the label holds right now.
class FileListAccessible : public QAccessibleWidget {
public:
    static constexpr const char* ClassName = "trelvo::FileListView";

    explicit FileListAccessible(QWidget* view)
        : QAccessibleWidget(view, QAccessible::List) {}

    QString text(QAccessible::Text kind) const override {
        const auto* view = static_cast<const FileListView*>(widget());
        if (kind == QAccessible::Description) {
            return view->names();
        }
        return QAccessibleWidget::text(kind);
    }
};

} // namespace

FileListView::FileListView(QWidget* parent)
    : QScrollArea(parent) {
    InstallAccessible<FileListAccessible>();

    setFrameShape(QFrame::NoFrame);
    setViewportMargins(FrameMargin, FrameMargin, FrameMargin, FrameMargin);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(true);
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &FileListView::onRangeChanged);
}

bool FileListView::isScrolling() const {
    return verticalScrollBar()->maximum() > 0;
}

QLabel* FileListView::list() const {
    return qobject_cast<QLabel*>(widget());
}

QString FileListView::names() const {
    const QLabel* label = list();
    if (label == nullptr) {
        return {};
    }
    QString text = label->text();
    const qsizetype heading = text.indexOf(QLatin1Char('\n'));
    text = heading < 0 ? QString() : text.mid(heading + 1);
    if (text.endsWith(QLatin1Char('\n'))) {
        text.chop(1);
    }
    return text;
}

void FileListView::revealEnd() {
    m_revealEnd = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void FileListView::onRangeChanged(int /*minimum*/, int maximum) {
    // Only keyboard users who can see a reason to stop here do.
    setFocusPolicy(maximum > 0 ? Qt::TabFocus : Qt::NoFocus);
    if (m_revealEnd) {
        verticalScrollBar()->setValue(maximum);
    }
    update();
}

bool FileListView::viewportEvent(QEvent* event) {
    // New names are in place once the label has its new size; from then on
    // the list scrolls only as the user asks.
    if (event->type() == QEvent::Paint) {
        m_revealEnd = false;
    }
    return QScrollArea::viewportEvent(event);
}

bool FileListView::event(QEvent* event) {
    const bool handled = QScrollArea::event(event);
    if (event->type() == QEvent::Paint && (isScrolling() || hasFocus())) {
        // In the list's own white; dotted while it has the keyboard focus.
        QPainter painter(this);
        const QWidget* colours = list() != nullptr ? static_cast<const QWidget*>(list()) : this;
        QPen pen(colours->palette().color(QPalette::WindowText));
        pen.setStyle(hasFocus() ? Qt::DotLine : Qt::SolidLine);
        painter.setPen(pen);
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        update();
    }
    return handled;
}

} // namespace trelvo
