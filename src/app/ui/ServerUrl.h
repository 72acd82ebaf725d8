#pragma once
#include <QString>

namespace tessaron {

// A URL from the server that the app may hand to the browser: https with a host.
bool isOpenableServerUrl(const QString& text);

} // namespace tessaron
