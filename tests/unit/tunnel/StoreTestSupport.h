#pragma once
// Temporary data directories, a small tmpfs to run out of space on, and
// network namespaces with real interfaces, for the profile-store tests.
#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessaron::test {

inline std::string makeTempDirectory(const std::string& tag) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/tessaron-" + tag + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

class TempDirectory {
public:
    explicit TempDirectory(const std::string& tag) : path_(makeTempDirectory(tag)) {}
    ~TempDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

inline std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline bool isRoot() { return ::geteuid() == 0; }

// A tmpfs of the given size on a fresh directory, unmounted and removed again
// at the end; or on a directory that exists, which is only unmounted.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::string& size) : path_(makeTempDirectory("tmpfs")), made_(true) { mount(size); }
    SmallTmpfs(const std::string& size, std::string existingDirectory) : path_(std::move(existingDirectory)) {
        mount(size);
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        if (made_) ::rmdir(path_.c_str());
    }
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

    // Writes a file until the file system is full.
    void fill() const {
        const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'x');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        const int saved = errno;
        ::close(fd);
        ASSERT_EQ(saved, ENOSPC);
        // Single bytes fill what is left of the last page.
        const int tail = ::open((path_ + "/filler").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        while (::write(tail, "x", 1) > 0) {
        }
        ::close(tail);
    }
    void drain() const { ::unlink((path_ + "/filler").c_str()); }

private:
    void mount(const std::string& size) {
        const std::string options = "size=" + size + ",mode=0700";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }

    std::string path_;
    bool made_ = false;
    bool mounted_ = false;
};

// A network namespace of its own for one test, removed at the end. Code run
// through inNamespace() sees only this namespace's interfaces.
class TestNetworkNamespace {
public:
    explicit TestNetworkNamespace(const std::string& tag)
        : name_("tsn-" + tag + "-" + std::to_string(::getpid())) {
        created_ = platform::runProcess("/usr/sbin/ip", {"netns", "add", name_}).exitStatus == 0;
    }
    ~TestNetworkNamespace() {
        if (created_) platform::runProcess("/usr/sbin/ip", {"netns", "del", name_});
    }
    bool created() const { return created_; }
    const std::string& name() const { return name_; }

    // Runs "ip -n <namespace> args..."; true on success.
    bool ip(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-n", name_});
        const auto result = platform::runProcess("/usr/sbin/ip", args);
        if (result.exitStatus != 0) ADD_FAILURE() << "ip failed: " << result.errorOutput;
        return result.exitStatus == 0;
    }

    // Runs fn on a thread that has joined the namespace (the network
    // namespace is a per-thread attribute).
    template <class Fn>
    auto inNamespace(Fn fn) const -> decltype(fn()) {
        decltype(fn()) result{};
        bool joined = false;
        std::thread worker([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            if (joined) result = fn();
        });
        worker.join();
        EXPECT_TRUE(joined) << "could not join " << name_;
        return result;
    }

private:
    std::string name_;
    bool created_ = false;
};

} // namespace tessaron::test
