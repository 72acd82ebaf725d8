/*
 * Maps each symbol to a Bootstrap icon name and loads that SVG from the resources. It renders the
 * icon into a square pixmap and then repaints every drawn pixel in one colour, so only the icon's
 * alpha shape is kept.
 */
#include "app/ui/SymbolImages.h"

#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace tessaron {

QString bootstrapIconName(Symbol symbol) {
    switch (symbol) {
    case Symbol::exclamationTriangle: return QStringLiteral("exclamation-triangle");
    case Symbol::personBadgeKey: return QStringLiteral("person-badge");
    case Symbol::qrcode: return QStringLiteral("qr-code");
    case Symbol::lockShield: return QStringLiteral("shield-lock");
    case Symbol::lockOpenFill: return QStringLiteral("unlock-fill");
    case Symbol::tray: return QStringLiteral("inbox");
    case Symbol::boltSlash: return QStringLiteral("lightning");
    case Symbol::squareAndArrowUp: return QStringLiteral("box-arrow-up");
    case Symbol::infoCircle: return QStringLiteral("info-circle");
    case Symbol::power: return QStringLiteral("power");
    case Symbol::checkmarkCircleFill: return QStringLiteral("check-circle-fill");
    case Symbol::xmarkCircleFill: return QStringLiteral("x-circle-fill");
    case Symbol::paperplane: return QStringLiteral("send");
    case Symbol::shieldLefthalfFilled: return QStringLiteral("shield-shaded");
    case Symbol::shield: return QStringLiteral("shield");
    }
    // Reached only for a value outside the listed enumerators, and gives an empty name.
    return {};
}

QPixmap symbolPixmap(Symbol symbol, const QColor& colour, int size, qreal devicePixelRatio) {
    QSvgRenderer renderer(QStringLiteral(":/symbols/%1.svg").arg(bootstrapIconName(symbol)));
    if (!renderer.isValid() || size <= 0) return {};
    // The size in physical pixels, rounded: size 16 at ratio 1.5 gives 24, and the ratio set on
    // the pixmap afterwards makes it lay out as 16.
    const int pixels = static_cast<int>(std::lround(size * devicePixelRatio));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        // The icons are drawn in one colour: keep their shape, take ours.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), colour);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

} // namespace tessaron
