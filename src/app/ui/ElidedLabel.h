#pragma once
#include <QLabel>

namespace tessaron {

// One line of text, cut with an ellipsis when it is wider than the label.
// text() stays the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text as drawn at the current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

} // namespace tessaron
