#pragma once
#include <QImage>

#include <string_view>

namespace tessaron {

// A QR code of text's UTF-8 bytes at error correction level M, with the
// standard quiet zone of four modules, each module scale by scale pixels,
// black on white. Null when the text cannot be encoded.
QImage qrCodeImage(std::string_view text, int scale);

} // namespace tessaron
