#pragma once
// The file list: a heading, then one line a file, on the picture like the other statics (no
// background, no frame) while every name fits, framed once it scrolls or has
// the keyboard focus. While it holds anything it is a Tab stop, the last of
// the dialog's, and its files can be selected and taken out of the list.

#include <QListView>
#include <vector>

class QAction;

namespace trelvo {

class FileListView : public QListView {
    Q_OBJECT

public:
    explicit FileListView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;
    // The line above the files, which stays while they scroll.
    void setHeading(const QString& heading);
    QString heading() const { return m_heading; }
    // Whether the names overflow the visible part.
    bool isScrolling() const;
    // Shows the end of the list once its new length is laid out.
    void revealEnd();
    // Whether files may be taken out now: only while no run goes on.
    void setRemovable(bool removable);
    // The selected rows, in order.
    std::vector<std::size_t> selectedRows() const;
    // "Remove from list", as the context menu and the Delete key offer it.
    QAction* removeAction() const { return m_remove; }

signals:
    void removeRequested(const std::vector<std::size_t>& rows);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;

private:
    void updateMargins();
    void updateFocusPolicy();
    void updateRemoveAction();

    QString m_heading;
    QAction* m_remove = nullptr; // a child of the view
    bool m_removable = true;
};

} // namespace trelvo
