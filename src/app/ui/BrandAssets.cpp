/*
 * Loads the product's pictures from a directory and turns them into a sized logo label or a
 * menu-bar icon, drawing a shield symbol when a picture does not load. The shared instance reads
 * from the ":/brand" resource folder; the logo is read once and kept, while each status icon reads
 * its file anew.
 */
#include "app/ui/BrandAssets.h"

#include "app/ui/SymbolImages.h"

#include <QLabel>

#include <cmath>

namespace tessaron {

namespace {
constexpr int menuBarImageSize = 18;
}

BrandAssets& BrandAssets::shared() {
    // A function-local static is built on the first call, once, even when several threads call at
    // the same time.
    static BrandAssets assets(QStringLiteral(":/brand"));
    return assets;
}

BrandAssets::BrandAssets(QString directory) : directory_(std::move(directory)) {}

const QImage& BrandAssets::logoImage() {
    // call_once makes concurrent first calls read the file once; a failed load leaves logo_ null
    // and is not tried again.
    std::call_once(logoLoaded_, [this] { logo_ = QImage(directory_ + QStringLiteral("/Logo.png")); });
    return logo_;
}

QLabel* BrandAssets::logo(int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    const qreal ratio = parent ? parent->devicePixelRatioF() : 1.0;
    const QImage& image = logoImage();
    if (!image.isNull()) {
        // The pixels follow the parent's device pixel ratio: size 48 at ratio 2 scales to 96
        // pixels, and the ratio set on the pixmap makes it show at 48 logical pixels.
        const int pixels = static_cast<int>(std::lround(size * ratio));
        QPixmap pixmap = QPixmap::fromImage(
            image.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(ratio);
        label->setPixmap(pixmap);
        label->setFixedSize(size, size);
    } else {
        // Size 48 gives a 43-pixel symbol, and the label shrinks to match.
        const int symbolSize = static_cast<int>(std::lround(size * 0.9));
        label->setPixmap(symbolPixmap(Symbol::shieldLefthalfFilled, QColor::fromRgbF(1, 1, 1, 0.9f), symbolSize, ratio));
        label->setFixedSize(symbolSize, symbolSize);
    }
    return label;
}

QIcon BrandAssets::statusIcon(bool connected) const {
    const QString file = directory_ + (connected ? QStringLiteral("/MenuBarConnected.png")
                                                 : QStringLiteral("/MenuBarDisconnected.png"));
    const QImage image(file);
    if (!image.isNull()) {
        QIcon icon;
        // The picture is scaled to 36 pixels, twice the 18-point menu-bar size, so it stays sharp
        // on high-density screens.
        icon.addPixmap(QPixmap::fromImage(image).scaled(menuBarImageSize * 2, menuBarImageSize * 2,
                                                        Qt::KeepAspectRatio, Qt::SmoothTransformation));
        return icon;
    }
    // The pictures' own colours, which stand out on light and dark bars.
    const QPixmap symbol = symbolPixmap(connected ? Symbol::shieldLefthalfFilled : Symbol::shield,
                                        connected ? QColor(0x00, 0x8f, 0x54) : QColor(0x7a, 0x7a, 0x80),
                                        menuBarImageSize, 2.0);
    if (symbol.isNull()) return {};
    return QIcon(symbol);
}

} // namespace tessaron
