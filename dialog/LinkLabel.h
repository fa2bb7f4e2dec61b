#pragma once
// A label whose link takes the keyboard focus as soon as Tab reaches it, so
// one Tab and Enter open it, as in a native link control.

#include <QLabel>

namespace trelvo {

class LinkLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

protected:
    void focusInEvent(QFocusEvent* event) override;
};

} // namespace trelvo
