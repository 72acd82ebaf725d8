#pragma once
// How the view models' colours and text styles become Qt colours and fonts.
// Sizes are in device-independent pixels, one per point of the layout.
#include <QColor>
#include <QFont>
#include <QPalette>

#include "app/core/ViewStyle.h"

class QLabel;
class QWidget;

namespace tessaron {

QColor toQColor(const Colour& colour);

// The platform's text styles at fixed pixel sizes.
QFont fontFor(TextStyle style);
QFont monospacedCaptionFont();

// The pixel size of a symbol drawn beside text of that style.
int symbolSizeFor(TextStyle style);

// Sets the text colour a widget draws with.
void setTextColour(QWidget* widget, const QColor& colour);

// A label showing styled text as plain text.
QLabel* styledLabel(const StyledText& text, QWidget* parent);
void applyStyle(QLabel* label, const StyledText& text);

// The dark palette of the app's panels.
QPalette darkPalette();

} // namespace tessaron
