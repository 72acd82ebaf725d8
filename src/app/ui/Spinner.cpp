/*
 * Draws eight spokes around the centre. A timer runs only while the widget is shown, and every 100
 * ms it moves which spoke is brightest and repaints.
 */
#include "app/ui/Spinner.h"

#include <QPainter>

namespace tessaron {

namespace {
constexpr int spokes = 8;
}

Spinner::Spinner(int size, QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    setFixedSize(size, size);
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % spokes;
        update();
    });
}

void Spinner::showEvent(QShowEvent*) { timer_.start(); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal radius = width() / 2.0;
    painter.translate(radius, radius);
    QPen pen;
    // The stroke is an eighth of the width, and never thinner than 1.5 pixels.
    pen.setWidthF(qMax(1.5, width() / 8.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < spokes; ++i) {
        QColor c = colour_;
        // The newest spoke is the brightest, the ones behind it fade.
        c.setAlphaF(c.alphaF() * (0.25f + 0.75f * static_cast<float>((i + spokes - step_) % spokes) / (spokes - 1)));
        pen.setColor(c);
        painter.setPen(pen);
        painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
        painter.rotate(360.0 / spokes);
    }
}

} // namespace tessaron
