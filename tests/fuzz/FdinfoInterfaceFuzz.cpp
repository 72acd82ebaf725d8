// The "iff:" line of a tun descriptor's fdinfo names the interface the
// kernel chose; whatever the file holds, the name found is one line, without
// the blanks before it.
#include "platform/linux/LinuxTunnelProcessInspector.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view fdinfo(reinterpret_cast<const char*>(data), size);
    const auto name = tessaron::platform::LinuxTunnelProcessInspector::interfaceInFdinfo(fdinfo);
    if (!name) return 0;
    if (name->empty() || name->find('\n') != std::string::npos || name->front() == ' ' || name->front() == '\t')
        std::abort();
    if (fdinfo.find("iff:") == std::string_view::npos) std::abort();
    return 0;
}
