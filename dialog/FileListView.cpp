#include "dialog/FileListView.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QEvent>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace trelvo {
namespace {

// The frame is drawn by hand inside a fixed margin: a frame that came and
// went with the scroll bar would change the room for the names and could
// bring the scroll bar back and forth.
constexpr int FrameMargin = 1;

} // namespace

FileListView::FileListView(QWidget* parent)
    : QListView(parent)
    , m_remove(new QAction(QStringLiteral("&Remove from list"), this)) {
    setFrameShape(QFrame::NoFrame);
    updateMargins();
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // One line a file: a long name loses its middle, where neither the
    // number nor the extension is.
    setWordWrap(false);
    setTextElideMode(Qt::ElideMiddle);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIconSize(QSize(16, 16));
    // Names on the picture, as the other statics show their text.
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Text, Qt::white);
    setPalette(colours);

    m_remove->setShortcuts({QKeySequence::Delete, QKeySequence(Qt::Key_Backspace)});
    m_remove->setShortcutContext(Qt::WidgetShortcut);
    addAction(m_remove);
    connect(m_remove, &QAction::triggered, this, [this] {
        if (const auto rows = selectedRows(); !rows.empty() && m_removable) {
            emit removeRequested(rows);
        }
    });
    // It takes the focus until its model says it holds nothing, so that the
    // dialog can give it its place in the Tab order meanwhile.
    updateRemoveAction();
}

void FileListView::setModel(QAbstractItemModel* model) {
    QListView::setModel(model);
    for (const auto signal :
         {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        connect(model, signal, this, [this] {
            updateFocusPolicy();
            updateRemoveAction();
        });
    }
    connect(model, &QAbstractItemModel::modelReset, this, &FileListView::updateFocusPolicy);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &FileListView::updateRemoveAction);
    updateFocusPolicy();
}

void FileListView::setHeading(const QString& heading) {
    m_heading = heading;
    updateMargins();
    update();
}

void FileListView::updateMargins() {
    const int heading = m_heading.isEmpty() ? 0 : fontMetrics().height();
    setViewportMargins(FrameMargin, FrameMargin + heading, FrameMargin, FrameMargin);
}

bool FileListView::isScrolling() const {
    return verticalScrollBar()->maximum() > 0;
}

void FileListView::revealEnd() {
    scrollToBottom();
}

void FileListView::setRemovable(bool removable) {
    m_removable = removable;
    updateRemoveAction();
}

std::vector<std::size_t> FileListView::selectedRows() const {
    std::vector<std::size_t> rows;
    if (selectionModel() == nullptr) {
        return rows;
    }
    const QModelIndexList selected = selectionModel()->selectedRows();
    for (const QModelIndex& index : selected) {
        rows.push_back(static_cast<std::size_t>(index.row()));
    }
    std::ranges::sort(rows);
    return rows;
}

void FileListView::updateFocusPolicy() {
    // Only a list that holds something is worth a stop on the way round.
    const bool holdsFiles = model() != nullptr && model()->rowCount() > 0;
    if (!holdsFiles && hasFocus()) {
        focusNextChild(); // the last file went: the focus goes round to Upload
    }
    setFocusPolicy(holdsFiles ? Qt::StrongFocus : Qt::NoFocus);
}

void FileListView::updateRemoveAction() {
    m_remove->setEnabled(m_removable && selectionModel() != nullptr &&
                         selectionModel()->hasSelection());
}

void FileListView::contextMenuEvent(QContextMenuEvent* event) {
    // From the keyboard the menu opens at the current file; a click on an
    // unselected file selects it first, as file managers do.
    if (event->reason() == QContextMenuEvent::Mouse) {
        const QModelIndex under = indexAt(event->pos());
        if (under.isValid() && !selectionModel()->isSelected(under)) {
            selectionModel()->select(under, QItemSelectionModel::ClearAndSelect);
            selectionModel()->setCurrentIndex(under, QItemSelectionModel::NoUpdate);
        }
    }
    QMenu menu(this);
    menu.addAction(m_remove);
    QPoint at = event->globalPos();
    if (event->reason() != QContextMenuEvent::Mouse && currentIndex().isValid()) {
        at = viewport()->mapToGlobal(visualRect(currentIndex()).center());
    }
    menu.exec(at);
}

bool FileListView::event(QEvent* event) {
    const bool handled = QListView::event(event);
    switch (event->type()) {
    case QEvent::Paint: {
        // In the names' own white; the frame dotted while the list has the
        // keyboard focus.
        QPainter painter(this);
        QPen pen(palette().color(QPalette::Text));
        painter.setPen(pen);
        const QRect line(FrameMargin, FrameMargin, width() - 2 * FrameMargin,
                         fontMetrics().height());
        painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         fontMetrics().elidedText(m_heading, Qt::ElideRight, line.width()));
        if (isScrolling() || hasFocus()) {
            pen.setStyle(hasFocus() ? Qt::DotLine : Qt::SolidLine);
            painter.setPen(pen);
            painter.drawRect(rect().adjusted(0, 0, -1, -1));
        }
        break;
    }
    case QEvent::FontChange:
        updateMargins();
        break;
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        update();
        break;
    default:
        break;
    }
    return handled;
}

} // namespace trelvo
