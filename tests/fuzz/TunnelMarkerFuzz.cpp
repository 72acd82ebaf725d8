// Tunnel markers are read back from disk after a restart, and their names
// become paths and arguments: any bytes must give no marker or a marker
// whose every field is in its form, and a marker must survive its own coding.
#include "ipc/ProfileNameHelper.h"
#include "tunnel/InterfaceName.h"
#include "tunnel/TunnelMarker.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessaron;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto marker = TunnelMarker::fromJson(text);
    if (!marker) return 0;
    if (!ProfileNameHelper::isStoredName(marker->profile) || !isTunnelInterfaceName(marker->iface) || marker->pid <= 0)
        std::abort();
    if (TunnelMarker::fromJson(marker->toJson()) != marker) std::abort();
    return 0;
}
