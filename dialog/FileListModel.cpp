/*
 * Draws one icon for each mark when the model is built, then answers the view from the entries,
 * which it fetches anew through m_entries on every call and never stores. Since the view learns of
 * changes only through signals, whoever changes the entries has to do it inside edit(), or the
 * view's rows no longer match rowCount().
 */
#include "dialog/FileListModel.h"

#include "dialog/LinkLabel.h"
#include "dialog/QtText.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <array>

namespace trelvo {
namespace {

// Each mark differs in its shape, not only in its colour, and sits on a dark
// disc that keeps it apart from the picture.
void PaintMark(QPainter& painter, FileMark mark) {
    // All shapes here are laid out on a 16 by 16 grid; the pixmap's pixel ratio scales them.
    constexpr QRectF Disc(0.5, 0.5, 15, 15);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 150));
    painter.drawEllipse(Disc);
    QPen pen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setBrush(Qt::NoBrush);
    switch (mark) {
    case FileMark::Pending:
        pen.setWidthF(1.5);
        painter.setPen(pen);
        painter.drawEllipse(QRectF(4.5, 4.5, 7, 7));
        return;
    case FileMark::Sending: {
        pen.setColor(LightOnPicture);
        painter.setPen(pen);
        painter.drawLine(QPointF(8, 12), QPointF(8, 4));
        painter.drawPolyline(
            std::array{QPointF(4.5, 7.5), QPointF(8, 4), QPointF(11.5, 7.5)}.data(), 3);
        return;
    }
    case FileMark::Retrying: {
        pen.setColor(QColor(0xff, 0xd0, 0x60));
        painter.setPen(pen);
        // Angles count in sixteenths of a degree: from 12 o'clock, 270 degrees counter-clockwise
        // to 3 o'clock, leaving the upper right quarter open. The arrow head sits at the start of
        // the arc.
        painter.drawArc(QRectF(4, 4, 8, 8), 90 * 16, 270 * 16);
        painter.drawPolyline(
            std::array{QPointF(6.5, 2.5), QPointF(8.5, 4), QPointF(6.5, 5.5)}.data(), 3);
        return;
    }
    case FileMark::Uploaded:
        pen.setColor(QColor(0x7c, 0xe0, 0x7c));
        painter.setPen(pen);
        painter.drawPolyline(std::array{QPointF(4, 8.5), QPointF(7, 11.5), QPointF(12, 5)}.data(),
                             3);
        return;
    case FileMark::NotUploaded:
        pen.setColor(QColor(0xff, 0x80, 0x80));
        painter.setPen(pen);
        painter.drawLine(QPointF(5, 5), QPointF(11, 11));
        painter.drawLine(QPointF(11, 5), QPointF(5, 11));
        return;
    case FileMark::MayHaveBeenStored: {
        pen.setColor(QColor(0xff, 0xd0, 0x60));
        painter.setPen(pen);
        QPainterPath hook;
        hook.moveTo(5.5, 6);
        hook.cubicTo(5.5, 3, 10.5, 3, 10.5, 6);
        hook.cubicTo(10.5, 8, 8, 8, 8, 10);
        painter.drawPath(hook);
        // The pen's round cap makes this point a dot two units wide.
        painter.drawPoint(QPointF(8, 12.5));
        return;
    }
    case FileMark::CannotBeSent:
        pen.setColor(QColor(0xff, 0x80, 0x80));
        painter.setPen(pen);
        painter.drawEllipse(QRectF(4, 4, 8, 8));
        painter.drawLine(QPointF(5.2, 10.8), QPointF(10.8, 5.2));
        return;
    }
}

QPixmap MarkPixmap(FileMark mark, qreal ratio) {
    constexpr int Size = 16;
    // At a ratio of 1.5 this is 24 by 24 device pixels. The ratio is set before the painter opens,
    // so that PaintMark can still draw in 16 units.
    QPixmap pixmap(QSize(Size, Size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    PaintMark(painter, mark);
    return pixmap;
}

} // namespace

QIcon MarkIcon(FileMark mark) {
    QIcon icon;
    for (const qreal ratio : {1.0, 1.5, 2.0, 3.0}) {
        icon.addPixmap(MarkPixmap(mark, ratio));
    }
    return icon;
}

FileListModel::FileListModel(Entries entries, QObject* parent)
    : QAbstractListModel(parent)
    , m_entries(std::move(entries)) {
    // The mark's enumerator value is its index, and the array ends at CannotBeSent, so a mark
    // added after that one needs the array's size changed too.
    for (std::size_t mark = 0; mark < m_marks.size(); ++mark) {
        m_marks[mark] = MarkIcon(static_cast<FileMark>(mark));
    }
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    // A list has no children: a valid parent is one of its rows, and only the invalid root holds
    // entries.
    return parent.isValid() ? 0 : static_cast<int>(m_entries().size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    const std::span<const FileEntry> entries = m_entries();
    if (!index.isValid() || index.row() < 0 ||
        static_cast<std::size_t>(index.row()) >= entries.size()) {
        return {};
    }
    const FileEntry& entry = entries[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return FromUtf8(EntryName(entry));
    case Qt::DecorationRole: {
        // Asked of the whole list rather than of this entry, so either every row has a mark or
        // none does.
        if (!ShowsMarks(entries)) {
            return {};
        }
        return m_marks[static_cast<std::size_t>(entry.mark)];
    }
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole:
        return FromUtf8(EntryWords(entry));
    default:
        return {};
    }
}

void FileListModel::edit(const FileListEdit& edit, const std::function<void()>& apply) {
    const int first = static_cast<int>(edit.first);
    // Qt's row ranges include their last row: first 2 and count 3 give rows 2 to 4. Insert and
    // Remove need a count of at least 1.
    const int last = static_cast<int>(edit.first + edit.count) - 1;
    switch (edit.kind) {
    case FileListEdit::Kind::Insert:
        // The begin call has to come while the entries are still unchanged, because views and
        // persistent indexes adjust themselves from the old rows; the same holds for Remove.
        beginInsertRows({}, first, last);
        apply();
        endInsertRows();
        return;
    case FileListEdit::Kind::Remove:
        beginRemoveRows({}, first, last);
        apply();
        endRemoveRows();
        return;
    case FileListEdit::Kind::Change:
        apply();
        // A count of 0 would put last before first, so no row is reported, though apply has still
        // run.
        if (edit.count > 0) {
            emit dataChanged(index(first), index(last));
        }
        return;
    }
}

} // namespace trelvo
