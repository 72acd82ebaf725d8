#pragma once
#include <string>
#include <vector>

namespace tessaron::platform {

// Where the daemon keeps its files and socket on a platform, the system
// places wireguard-go may be run from after the copy in the data
// directory's own "bin", in the order they are tried, and the example
// settings file as the installer leaves it, named as a user should copy it.
struct InstalledLayout {
    std::string dataDirectory;
    std::string socketPath;
    std::vector<std::string> systemWireguardGo;
    std::string settingsExample;
};

const InstalledLayout& linuxInstalledLayout();
const InstalledLayout& macInstalledLayout();

} // namespace tessaron::platform
