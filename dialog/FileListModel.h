#pragma once
// The dialog model's list as a Qt item model: it owns nothing, it only shows
// the entries the controller holds. Each row is one file: its name, a mark
// of what became of it, and the same in words for its tooltip and for
// assistive tools.

#include "dialogmodel/FileList.h"

#include <QAbstractListModel>
#include <QIcon>
#include <array>
#include <functional>
#include <span>

namespace trelvo {

// The small picture of a mark, drawn for every pixel ratio.
QIcon MarkIcon(FileMark mark);

class FileListModel : public QAbstractListModel {
    Q_OBJECT

public:
    using Entries = std::function<std::span<const FileEntry>()>;
    explicit FileListModel(Entries entries, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Runs `apply`, which changes the entries as `edit` says, between what
    // the views must hear before and after it.
    void edit(const FileListEdit& edit, const std::function<void()>& apply);

private:
    Entries m_entries;
    std::array<QIcon, static_cast<std::size_t>(FileMark::CannotBeSent) + 1> m_marks;
};

} // namespace trelvo
