/*
 * Draws a label's text on one line, cut at the right with an ellipsis to fit the contents width.
 * The size policy and the zero minimum width let a layout squeeze it below its text.
 */
#include "app/ui/ElidedLabel.h"

#include <QPainter>

namespace tessaron {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// Width 0 lets the layout shrink it as far as it likes; the height stays the label's own.
QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

} // namespace tessaron
