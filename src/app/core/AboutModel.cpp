/*
 * Builds the About window's snapshot from the version and the last status: an absent or empty
 * backend address shows as a dash, the reachability of the backend gives both the dot and the
 * status line, and the Sent line is set only when logsSent is true.
 */
#include "app/core/AboutModel.h"

namespace tessaron {

AboutModel makeAboutModel(std::string_view version, const std::optional<std::string>& backendUrl,
                          std::optional<bool> backendReachable, bool logsSent) {
    AboutModel model;
    model.versionLine = StyledText{"Version " + std::string(version), TextStyle::caption, palette::secondaryLabel};
    const bool hasAddress = backendUrl && !backendUrl->empty();
    model.address = StyledText{hasAddress ? *backendUrl : "—", TextStyle::callout, palette::white};
    const Reachability backend = reachability(backendReachable);
    model.dot = backend.dot;
    model.statusLine = StyledText{backend.text, TextStyle::caption, palette::secondaryLabel};
    if (logsSent) model.sent = StyledText{"Sent", TextStyle::caption, palette::secondaryLabel};
    return model;
}

} // namespace tessaron
