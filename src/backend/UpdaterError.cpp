#include "backend/UpdaterError.h"

#include "ipc/UnicodeText.h"

namespace tessaron {

UpdaterError UpdaterError::badUrl(const std::string& url) { return {Kind::badUrl, "bad download URL: " + url}; }

UpdaterError UpdaterError::shaMismatch(const std::string& expected, const std::string& actual) {
    return {Kind::shaMismatch, "SHA-256 mismatch — expected " + prefixCharacters(expected, 16) + "… got " +
                                   prefixCharacters(actual, 16) + "…; update aborted"};
}

UpdaterError UpdaterError::downloadFailed() { return {Kind::downloadFailed, "download failed"}; }

} // namespace tessaron
