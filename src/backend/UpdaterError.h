#pragma once
#include <string>

#include "ipc/Error.h"

namespace tessaron {

// Why an update download or its installation could not go ahead.
class UpdaterError : public Error {
public:
    enum class Kind { badUrl, shaMismatch, downloadFailed };

    static UpdaterError badUrl(const std::string& url);
    static UpdaterError shaMismatch(const std::string& expected, const std::string& actual);
    static UpdaterError downloadFailed();

    Kind kind() const { return kind_; }

private:
    UpdaterError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

} // namespace tessaron
