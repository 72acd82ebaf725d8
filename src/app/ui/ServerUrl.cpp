/*
 * Accepts text as openable only when it parses in strict mode as an https URL that names a host.
 */
#include "app/ui/ServerUrl.h"

#include <QUrl>

namespace tessaron {

bool isOpenableServerUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

} // namespace tessaron
