#pragma once
// Small helpers shared by the daemon's unit tests.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "base/Clock.h"

namespace tessaron::test {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/tessaron-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
};

inline mode_t fileMode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A clock that moves only when told to. The test's thread moves it while the
// core's coroutines read it on the runtime's threads.
class ManualClock final : public Clock {
public:
    std::chrono::system_clock::time_point wallNow() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steadyNow() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(mutex_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        steady_ += d;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_ = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} +
                                                  std::chrono::hours(8) + std::chrono::minutes(15) +
                                                  std::chrono::seconds(30);
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
};

} // namespace tessaron::test
