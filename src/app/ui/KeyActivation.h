#pragma once
// The keys people expect on the app's own controls.
#include <Qt>

class QAbstractButton;
class QColor;
class QPainter;
class QRect;

namespace tessaron {

// Whether a focus change came from the keyboard (Tab, an arrow key, a
// shortcut) rather than from a window opening or a click: only then does
// the focus show, so an opening popover marks no row.
bool focusByKeyboard(Qt::FocusReason reason);

// Return and Enter press the button as Space does.
void clickOnReturn(QAbstractButton* button);

// The colour of every focus indication the app draws itself.
QColor focusRingColour();

// The ring that shows which control has the keyboard focus, drawn just
// inside rect; it stands out on the dark panels at 3:1 or more.
void paintFocusRing(QPainter& painter, const QRect& rect);

} // namespace tessaron
