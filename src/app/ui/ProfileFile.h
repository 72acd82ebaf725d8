#pragma once
#include <QString>

#include <optional>
#include <string>

namespace tessaron {

// What an upload sends for a picked file: the profile name proposed from the
// file's name, and its text. Absent when the file cannot be read or is not
// valid UTF-8 text.
struct ProfileFile {
    std::string profileName;
    std::string content;
};

std::optional<ProfileFile> readProfileFile(const QString& path);

} // namespace tessaron
