#pragma once
// The app's symbols: each of the system symbol names the views use stands
// for one Bootstrap icon, drawn in one colour.
#include <QPixmap>
#include <QString>

#include "app/core/ViewStyle.h"

namespace tessaron {

// The Bootstrap icon drawn for a symbol, as in "shield-lock" for "lock.shield".
QString bootstrapIconName(Symbol symbol);

// The symbol tinted with colour, size by size device-independent pixels, at
// the given device pixel ratio. A null pixmap if the icon cannot be drawn.
QPixmap symbolPixmap(Symbol symbol, const QColor& colour, int size, qreal devicePixelRatio = 1.0);

} // namespace tessaron
