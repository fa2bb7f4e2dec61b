#pragma once
// The file list's frame: a scroll area around the list's label that looks
// like the label alone (no background, no frame) while every name fits, and
// scrolls, framed, once they do not. While it scrolls it takes a place in the
// Tab order, so the keyboard can scroll it too.

#include <QScrollArea>

class QLabel;

namespace trelvo {

class FileListView : public QScrollArea {
    Q_OBJECT

public:
    explicit FileListView(QWidget* parent = nullptr);

    // Whether the names overflow the visible part.
    bool isScrolling() const;
    // Shows the end of the list once its new length is laid out.
    void revealEnd();
    // The label that holds the list's text.
    QLabel* list() const;
    // The names alone, one a line, for assistive tools: the label's text
    // without its heading line.
    QString names() const;

protected:
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void onRangeChanged(int minimum, int maximum);

    bool m_revealEnd = false;
};

} // namespace trelvo
