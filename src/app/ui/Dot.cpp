/*
 * Paints a circle of one colour with no outline, filling the widget's fixed square; setColour
 * schedules a repaint only when the colour really changes.
 */
#include "app/ui/Dot.h"

#include <QPainter>

namespace tessaron {

Dot::Dot(int diameter, QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    setFixedSize(diameter, diameter);
}

void Dot::setColour(const QColor& colour) {
    if (colour == colour_) return;
    colour_ = colour;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawEllipse(rect());
}

} // namespace tessaron
