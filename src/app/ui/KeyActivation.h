#pragma once
// The keys people expect on the app's own controls.
class QAbstractButton;
class QPainter;
class QRect;

namespace tessaron {

// Return and Enter press the button as Space does.
void clickOnReturn(QAbstractButton* button);

// The ring that shows which control has the keyboard focus, drawn just
// inside rect; it stands out on the dark panels at 3:1 or more.
void paintFocusRing(QPainter& painter, const QRect& rect);

} // namespace tessaron
