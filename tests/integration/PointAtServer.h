#pragma once
#include <string>

#include "DaemonProcess.h"
#include "TestManagementServer.h"

namespace tessaron::integration {

// The daemon of dir registers with server and trusts its certificate;
// extraOverrides are further members of the overrides, each after a comma.
inline void pointAt(const DaemonDirectory& dir, const testserver::TestManagementServer& server,
                    const std::string& extraOverrides = "") {
    dir.writeSettings(R"({"Tessaron":{"BackendUrl":")" + server.baseUrl() + R"(","ApiKey":"key-1"}})");
    dir.writeOverrides(R"("CaFile":")" + server.caFile() + R"(","EchoUrl":")" + server.echoUrl() + '"' +
                       extraOverrides);
}

// Loops a hundred times faster: one minute of heartbeat interval is 600 ms.
inline const std::string fastLoops = R"(,"TimingDivisor":100)";

} // namespace tessaron::integration
