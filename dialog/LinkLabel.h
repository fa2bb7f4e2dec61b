#pragma once
// A label that is one link, as a native link control is: a single Tab stop
// in both directions, opened by Enter or Space, with a visible focus ring, and
// a link with a press action for assistive tools.

#include <QLabel>

namespace trelvo {

class LinkLabel : public QLabel {
    Q_OBJECT

public:
    explicit LinkLabel(QWidget* parent = nullptr);

    // The target of the label's first anchor.
    QString href() const;
    // As a click on the link.
    void activate();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

} // namespace trelvo
