#include "app/ui/QRCodeImage.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace tessaron {

namespace {
constexpr int quietZone = 4;
}

QImage qrCodeImage(std::string_view text, int scale) {
    if (text.empty() || scale <= 0) return {};
    // Bytes as they are (8-bit mode), the smallest version that holds them.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) return {};
    const int modules = code->width;
    const int side = (modules + 2 * quietZone) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x) {
            // The lowest bit of each module says dark or light.
            if (!(code->data[y * modules + x] & 1)) continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar* line = image.scanLine((y + quietZone) * scale + dy);
                std::fill_n(line + (x + quietZone) * scale, scale, uchar(0));
            }
        }
    return image;
}

} // namespace tessaron
