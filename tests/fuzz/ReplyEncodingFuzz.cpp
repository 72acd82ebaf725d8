// The status and the reply are written without the JSON library; for any
// texts they must come out byte for byte as the library writes them, and the
// reply must carry the status text unchanged.
#include "ipc/IpcMessages.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using nlohmann::ordered_json;
using tessaron::PipeResponse;
using tessaron::TunnelStatus;

namespace {

std::string libraryDump(const ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string libraryList(const std::vector<std::string>& texts) {
    return libraryDump(ordered_json(texts));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    TunnelStatus status;
    status.connectedUser = in.ConsumeRandomLengthString(64);
    // Lists of names, the bulk of a status: mostly plain, some not.
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 40);
    for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i)
        status.availableProfiles.push_back(in.ConsumeRandomLengthString(24));
    status.deletableProfiles.assign(status.availableProfiles.rbegin(), status.availableProfiles.rend());
    status.backendUrl = in.ConsumeRandomLengthString();

    const std::string text = status.toJson();
    const ordered_json read = ordered_json::parse(text, nullptr, false);
    if (read.is_discarded()) std::abort();
    if (libraryList(status.availableProfiles) != libraryDump(read["AvailableProfiles"])) std::abort();
    if (libraryList(status.deletableProfiles) != libraryDump(read["DeletableProfiles"])) std::abort();
    if (libraryDump(ordered_json(*status.connectedUser)) != libraryDump(read["ConnectedUser"])) std::abort();
    if (libraryDump(read) != text) std::abort();

    for (const PipeResponse& reply : {PipeResponse::ok(status), PipeResponse::ok(in.ConsumeRemainingBytesAsString()),
                                      PipeResponse::fail(status.backendUrl.value_or(""), true)}) {
        ordered_json j;
        j["Success"] = reply.success;
        if (reply.error) j["Error"] = *reply.error;
        if (reply.dataJson) j["DataJson"] = *reply.dataJson;
        j["IsLanConflict"] = reply.isLanConflict;
        if (reply.toJson() != libraryDump(j)) std::abort();
    }
    return 0;
}
