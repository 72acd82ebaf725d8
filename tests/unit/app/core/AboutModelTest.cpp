/*
 * Checks the model the About window is built from. Each case feeds makeAboutModel a backend URL
 * and a reachability, then compares the address text, the status sentence and the dot colour.
 * Later checks cover the fixed texts, and the "Sent" label that appears only when the last
 * argument is true.
 */
#include "app/core/AboutModel.h"

#include <gtest/gtest.h>

using namespace tessaron;

namespace {

TEST(AboutModel, Texts) {
    struct Case {
        std::optional<std::string> url;
        std::optional<bool> reachable;
        std::string address, status;
        Colour dot;
    } cases[] = {
        {std::nullopt, std::nullopt, "—", "Checking backend…", palette::systemGrey},
        {std::string(), std::nullopt, "—", "Checking backend…", palette::systemGrey},
        {"https://vpn.example.com", true, "https://vpn.example.com", "Backend reachable", Colour{0, 0.78, 0.45}},
        {"https://vpn.example.com:8443", false, "https://vpn.example.com:8443", "Backend unreachable",
         Colour{0.9, 0.3, 0.3}},
    };
    // An empty URL is treated like a missing one: both rows expect the dash, the checking sentence
    // and the grey dot.
    for (const auto& c : cases) {
        const auto model = makeAboutModel(appVersion, c.url, c.reachable, false);
        EXPECT_EQ(model.address.text, c.address);
        EXPECT_EQ(model.statusLine.text, c.status);
        EXPECT_EQ(model.dot, c.dot);
    }
    const auto model = makeAboutModel(appVersion, std::nullopt, std::nullopt, false);
    EXPECT_EQ(model.windowTitle, "About Tessaron");
    EXPECT_EQ(model.versionLine.text, "Version 1.11.16");
    EXPECT_EQ(model.sendButton, "Send diagnostic logs");
    EXPECT_EQ(symbolName(model.sendSymbol), "paperplane");
    EXPECT_EQ(model.note.text, "Sends a redacted, Tessaron-only log bundle for support.");
    EXPECT_FALSE(model.sent);
    const auto sent = makeAboutModel(appVersion, std::nullopt, std::nullopt, true).sent;
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->text, "Sent");
}

} // namespace
