#pragma once
// Stands in for launchctl, systemd-run and setsid: records each command line
// and answers with a chosen exit status, or fails to start.
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/JobRunner.h"

namespace tessaron::test {

class RecordingJobRunner final : public platform::JobRunner {
public:
    struct Call {
        std::string path;
        std::vector<std::string> args;
        bool operator==(const Call&) const = default;
    };

    int run(const std::string& path, const std::vector<std::string>& args) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({path, args});
        if (startErrno_) throw std::system_error(*startErrno_, std::generic_category(), "start " + path);
        return exitStatus_;
    }

    void answer(int exitStatus) {
        std::lock_guard lock(mutex_);
        exitStatus_ = exitStatus;
    }
    void failToStart(int error) {
        std::lock_guard lock(mutex_);
        startErrno_ = error;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    int exitStatus_ = 0;
    std::optional<int> startErrno_;
};

} // namespace tessaron::test
