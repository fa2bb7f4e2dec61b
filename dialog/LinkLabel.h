#pragma once
// Controls that stand on the dialog's dark picture. A label that is one
// link, as a native link control is: a single Tab stop in both directions,
// opened by Enter or Space, with a visible focus ring, and a link with a press
// action for assistive tools. A check box whose focus ring shows there too.

#include <QCheckBox>
#include <QColor>
#include <QLabel>

class QPainter;

namespace trelvo {

// The link's colour and the focus rings drawn on the picture: light enough
// to stand out on the dark film behind the controls.
inline const QColor LightOnPicture{0x9c, 0xcc, 0xff};

// The dotted focus ring, in that colour, just inside `ring`.
void DrawFocusRing(QPainter& painter, const QRect& ring);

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

// A check box whose focus ring shows on the picture: the style's own ring is
// drawn in the text's colour's neighbours, and is lost on the dark film.
class FramedCheckBox : public QCheckBox {
    Q_OBJECT

public:
    explicit FramedCheckBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace trelvo
