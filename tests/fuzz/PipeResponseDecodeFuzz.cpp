// Any text either fails to decode with a decode error or decodes to a record
// that survives its own round trip unchanged.
#include "ipc/IpcMessages.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto record = tessaron::PipeResponse::fromJson(text);
        if (!(tessaron::PipeResponse::fromJson(record.toJson()) == record)) std::abort();
    } catch (const tessaron::IpcDecodeError&) {
    }
    return 0;
}
