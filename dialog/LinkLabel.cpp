#include "dialog/LinkLabel.h"

#include <QFocusEvent>

namespace trelvo {

void LinkLabel::focusInEvent(QFocusEvent* event) {
    QLabel::focusInEvent(event);
    // A plain QLabel gives the focus to its first link only at the next Tab.
    if (event->reason() == Qt::TabFocusReason) {
        QLabel::focusNextPrevChild(true);
    } else if (event->reason() == Qt::BacktabFocusReason) {
        QLabel::focusNextPrevChild(false);
    }
}

} // namespace trelvo
