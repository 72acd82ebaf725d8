#pragma once
#include <string>

namespace tessaron {

// Shows a user notification now. Reports no failure.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void post(const std::string& title, const std::string& body) = 0;
};

} // namespace tessaron
