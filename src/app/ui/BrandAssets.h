#pragma once
// The product's pictures: the logo and the two menu-bar images, each with a
// symbol in its place when the picture is missing.
#include <QIcon>
#include <QImage>
#include <QString>

#include <mutex>

class QLabel;
class QWidget;

namespace tessaron {

class BrandAssets {
public:
    // The pictures the app carries.
    static BrandAssets& shared();

    // Pictures named "Logo.png", "MenuBarConnected.png" and
    // "MenuBarDisconnected.png" in directory (a resource path or a folder).
    explicit BrandAssets(QString directory);

    // The logo fitted into size by size, centred; without a logo picture, the
    // shield symbol at 0.9 times the size in white at 90 % opacity.
    QLabel* logo(int size, QWidget* parent = nullptr);

    // The menu-bar image: the picture at 18 by 18 in its own colours, else
    // the shield symbol (half filled when connected); null when neither can
    // be drawn.
    QIcon statusIcon(bool connected) const;

    // Null when the picture is missing or does not load. Loaded once.
    const QImage& logoImage();

private:
    QString directory_;
    std::once_flag logoLoaded_;
    QImage logo_;
};

} // namespace tessaron
