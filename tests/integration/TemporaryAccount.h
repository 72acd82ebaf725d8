#pragma once
// A local account made for one test and removed afterwards; an existing
// account of that name is never touched.
#include <pwd.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessRunner.h"

namespace tessaron::integration {

class TemporaryAccount {
public:
    // supplementaryGroup: a group the account is also a member of.
    explicit TemporaryAccount(std::string name, std::string supplementaryGroup = "") : name_(std::move(name)) {
        if (::getpwnam(name_.c_str()) != nullptr) return;
        std::vector<std::string> args = {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group"};
        if (!supplementaryGroup.empty()) args.insert(args.end(), {"--groups", supplementaryGroup});
        args.push_back(name_);
        for (int attempt = 0; attempt < 5 && !created_; ++attempt) {
            auto r = platform::runProcess("/usr/sbin/useradd", args);
            created_ = r.exitStatus == 0;
            // Another tool may hold the account files' lock.
            if (!created_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    ~TemporaryAccount() {
        if (created_) platform::runProcess("/usr/sbin/userdel", {name_});
    }
    TemporaryAccount(const TemporaryAccount&) = delete;
    TemporaryAccount& operator=(const TemporaryAccount&) = delete;

    bool created() const { return created_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return ::getpwnam(name_.c_str())->pw_uid; }
    gid_t gid() const { return ::getpwnam(name_.c_str())->pw_gid; }

private:
    std::string name_;
    bool created_ = false;
};

} // namespace tessaron::integration
