/*
 * Keyboard helpers for the app's own controls. An event filter turns Return and Enter on a button
 * into an animated click. A test decides which focus reasons count as coming from the keyboard.
 * The shared focus-ring colour and the routine that paints the ring complete the set.
 */
#include "app/ui/KeyActivation.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>

namespace tessaron {

namespace {

class ReturnClicks : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
        // The filter is only installed on buttons by clickOnReturn, so the cast holds; returning
        // true swallows the key so the button sees no second press.
        static_cast<QAbstractButton*>(watched)->animateClick();
        return true;
    }
};

} // namespace

// Popup, mouse, window-activation and other reasons count as not from the keyboard.
bool focusByKeyboard(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason ||
           reason == Qt::OtherFocusReason;
}

void clickOnReturn(QAbstractButton* button) { button->installEventFilter(new ReturnClicks(button)); }

QColor focusRingColour() { return QColor(120, 170, 255); }

void paintFocusRing(QPainter& painter, const QRect& rect) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(focusRingColour(), 2));
    painter.setBrush(Qt::NoBrush);
    // Inset by one pixel, half the 2-pixel pen, so the whole stroke lands inside rect; corners of
    // radius 4.
    painter.drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 4, 4);
    painter.restore();
}

} // namespace tessaron
