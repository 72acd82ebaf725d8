// test-management-server: the test management server as a program, for
// integration tests and the demo.
//
//   test-management-server [--dir DIR] [--certificate trusted|wrong-name|untrusted] [--poll-hold-ms N]
//
// On start it prints one JSON line to standard output:
//   {"baseUrl":..., "port":..., "gatewayPort":..., "rawBaseUrl":..., "rawPort":..., "controlPort":...,
//    "caFile":..., "echoUrl":...}
// and is then controlled over plain HTTP on 127.0.0.1:controlPort:
//   POST /script          {"path" (not for the gateway), "listener": "api"|"gateway", "kind": "respond"|"stall"|"trickle"|"reset",
//                          "status", "body", "contentType", "headers": {name: value}, "intervalMs", "stallMs", "times"}
//   POST /clear-scripts
//   POST /poll-reply      a JSON object: the answer to the next held poll
//   POST /status-reply    a JSON object: the answer to register (and to a poll held to its end)
//   POST /version-reply   {"channel": "stable"|"beta", "reply": {...}}
//   POST /pending-config  a JSON object
//   POST /echo            the raw body becomes the echo text
//   POST /file?path=P     the raw body is served at P
//   GET  /requests        every recorded request as a JSON array (bytes that are not UTF-8 replaced)
//   POST /clear-requests
//   POST /shutdown        the same as SIGTERM or SIGINT: stop and exit 0
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "TestManagementServer.h"

using namespace tessaron::testserver;
using nlohmann::json;

namespace {

Behaviour behaviourFrom(const json& j) {
    Behaviour b;
    const std::string kind = j.value("kind", "respond");
    if (kind == "stall")
        b.kind = Behaviour::Kind::stall;
    else if (kind == "trickle")
        b.kind = Behaviour::Kind::trickle;
    else if (kind == "reset")
        b.kind = Behaviour::Kind::reset;
    else if (kind != "respond")
        throw std::invalid_argument("unknown kind " + kind);
    b.status = j.value("status", 200);
    b.body = j.value("body", "");
    b.contentType = j.value("contentType", "application/json");
    if (j.contains("headers"))
        for (const auto& [name, value] : j.at("headers").items()) b.headers.emplace_back(name, value.get<std::string>());
    b.interval = std::chrono::milliseconds(j.value("intervalMs", 0));
    b.stallFor = std::chrono::milliseconds(j.value("stallMs", 0));
    b.times = j.value("times", -1);
    return b;
}

int usage() {
    std::cerr << "usage: test-management-server [--dir DIR] [--certificate trusted|wrong-name|untrusted] "
                 "[--poll-hold-ms N]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--dir") {
            options.directory = value;
        } else if (arg == "--certificate") {
            if (value == "trusted")
                options.certificate = Certificate::trusted;
            else if (value == "wrong-name")
                options.certificate = Certificate::wrongName;
            else if (value == "untrusted")
                options.certificate = Certificate::untrusted;
            else
                return usage();
        } else if (arg == "--poll-hold-ms") {
            options.pollHold = std::chrono::milliseconds(std::stoll(value));
        } else {
            return usage();
        }
    }

    // Signals are taken by sigwait below, so every thread starts with them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        TestManagementServer server(options);
        httplib::Server control;
        auto withJson = [](auto fn) {
            return [fn](const httplib::Request& req, httplib::Response& res) {
                try {
                    fn(json::parse(req.body), req);
                    res.set_content("{}", "application/json");
                } catch (const std::exception& e) {
                    res.status = 400;
                    res.set_content(e.what(), "text/plain");
                }
            };
        };
        control.Post("/script", withJson([&](const json& j, const httplib::Request&) {
                         if (j.value("listener", "api") == "gateway")
                             server.scriptGateway(behaviourFrom(j));
                         else
                             server.script(j.at("path").get<std::string>(), behaviourFrom(j));
                     }));
        control.Post("/clear-scripts", [&](const httplib::Request&, httplib::Response& res) {
            server.clearScripts();
            res.set_content("{}", "application/json");
        });
        control.Post("/poll-reply", withJson([&](const json& j, const httplib::Request&) { server.pushPollReply(j); }));
        control.Post("/status-reply", withJson([&](const json& j, const httplib::Request&) { server.setStatusReply(j); }));
        control.Post("/version-reply", withJson([&](const json& j, const httplib::Request&) {
                         server.setVersionReply(j.at("channel").get<std::string>(), j.at("reply"));
                     }));
        control.Post("/pending-config",
                     withJson([&](const json& j, const httplib::Request&) { server.setPendingConfig(j); }));
        control.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
            server.setEchoText(req.body);
            res.set_content("{}", "application/json");
        });
        control.Post("/file", [&](const httplib::Request& req, httplib::Response& res) {
            if (!req.has_param("path")) {
                res.status = 400;
                return;
            }
            server.addFile(req.get_param_value("path"), req.body);
            res.set_content("{}", "application/json");
        });
        control.Get("/requests", [&](const httplib::Request&, httplib::Response& res) {
            json all = json::array();
            for (const auto& r : server.requests()) all.push_back(r.toJson());
            res.set_content(all.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
        });
        control.Post("/clear-requests", [&](const httplib::Request&, httplib::Response& res) {
            server.clearRequests();
            res.set_content("{}", "application/json");
        });
        control.Post("/shutdown", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
            ::kill(::getpid(), SIGTERM);
        });
        const int controlPort = control.bind_to_any_port("127.0.0.1");
        if (controlPort <= 0) throw std::runtime_error("cannot bind the control endpoint");
        std::thread controlThread([&] { control.listen_after_bind(); });

        json ready = {{"baseUrl", server.baseUrl()},       {"port", server.port()},
                      {"gatewayPort", server.gatewayPort()}, {"rawBaseUrl", server.rawBaseUrl()},
                      {"rawPort", server.rawPort()},         {"controlPort", controlPort},
                      {"caFile", server.caFile()},           {"echoUrl", server.echoUrl()}};
        std::cout << ready.dump() << std::endl;

        int received = 0;
        sigwait(&signals, &received);
        control.stop();
        controlThread.join();
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "test-management-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
