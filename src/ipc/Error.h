#pragma once
#include <stdexcept>
#include <string>

namespace tessaron {

// Base of every component's error type. The text is what reaches the log or
// the user, so it is fixed when the error is made.
class Error : public std::runtime_error {
public:
    explicit Error(std::string text) : std::runtime_error(std::move(text)) {}
    std::string describe() const { return what(); }
};

} // namespace tessaron
