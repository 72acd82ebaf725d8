#include "backend/UpdaterError.h"

#include "base/Log.h"
#include "ipc/UnicodeText.h"

namespace tessaron {

// The address and the expected digest come from the server; both reach the log.
UpdaterError UpdaterError::badUrl(const std::string& url) {
    return {Kind::badUrl, "bad download URL: " + quotedForLog(url)};
}

UpdaterError UpdaterError::shaMismatch(const std::string& expected, const std::string& actual) {
    return {Kind::shaMismatch, "SHA-256 mismatch — expected " + quotedForLog(prefixCharacters(expected, 16)) +
                                   "… got " + quotedForLog(prefixCharacters(actual, 16)) + "…; update aborted"};
}

UpdaterError UpdaterError::downloadFailed() { return {Kind::downloadFailed, "download failed"}; }

} // namespace tessaron
