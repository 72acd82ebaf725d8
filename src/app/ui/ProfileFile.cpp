/*
 * Reads a picked file whole, yields nothing if it cannot be opened or read or is not valid UTF-8,
 * and otherwise pairs a profile name sanitized from the file name with the unaltered bytes.
 */
#include "app/ui/ProfileFile.h"

#include "ipc/ProfileNameHelper.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace tessaron {

std::optional<ProfileFile> readProfileFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // A read that fails partway gives no profile rather than a cut-short text.
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Only checked: the text goes on byte for byte, a byte-order mark included.
    const QString decoded = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    // The file name keeps its extension here; only the sanitizer shapes it into a profile name.
    const QByteArray name = QFileInfo(path).fileName().toUtf8();
    return ProfileFile{ProfileNameHelper::sanitize(std::string_view(name.constData(), size_t(name.size()))),
                       std::string(bytes.constData(), size_t(bytes.size()))};
}

} // namespace tessaron
