#pragma once
// The status line: as many lines as its box holds of the whole text, or, when
// that does not fit, the brief wording with the whole in the tooltip. The
// label's text is always the whole: it is what assistive tools announce, and
// they hear of it whenever it changes.

#include <QLabel>
#include <QString>
#include <QStringList>

namespace trelvo {

class StatusLine : public QLabel {
    Q_OBJECT

public:
    explicit StatusLine(QWidget* parent = nullptr);

    // `brief` may be empty: the whole is then as short as it gets.
    void setStatus(const QString& whole, const QString& brief);
    // The lines the box shows now.
    const QStringList& shownLines() const { return m_lines; }
    // Whether the box shows the whole text.
    bool showsWhole() const { return m_showsWhole; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fit();

    QString m_brief;
    QStringList m_lines;
    bool m_showsWhole = true;
};

} // namespace trelvo
