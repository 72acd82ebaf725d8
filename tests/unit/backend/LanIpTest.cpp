// The local-address lookup, on loopback and inside network namespaces made
// (and removed) by the test itself.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/LanIp.h"
#include "platform/ProcessRunner.h"

namespace tessaron {
namespace {

const char* const kIp = "/usr/sbin/ip";

bool ip(const std::vector<std::string>& args) { return platform::runProcess(kIp, args).exitStatus == 0; }

class Namespace {
public:
    Namespace() {
        static std::atomic<int> counter{0};
        name_ = "tessaron-lan-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        created_ = ip({"netns", "add", name_});
    }
    ~Namespace() {
        if (created_) ip({"netns", "delete", name_});
    }
    bool created() const { return created_; }
    const std::string& name() const { return name_; }

    // Runs getLanIp on a thread that has entered the namespace; only that
    // thread's view of the network changes.
    std::string lanIp(const std::string& target) const {
        std::string result = "(not run)";
        std::thread worker([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered) result = getLanIp(target);
        });
        worker.join();
        return result;
    }

private:
    std::string name_;
    bool created_ = false;
};

TEST(LanIp, LoopbackTargetAndBadTargets) {
    EXPECT_EQ(getLanIp("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(getLanIp("127.9.8.7"), "127.0.0.1");
    for (const char* bad : {"", "localhost", "::1", "1.2.3", "256.1.1.1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(getLanIp(bad), "");
    }
}

TEST(LanIp, InsideANamespaceWithAndWithoutARoute) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    Namespace ns;
    if (!ns.created()) GTEST_SKIP() << "network namespaces are not available here";

    // Only a loopback that is down: no route to anywhere.
    EXPECT_EQ(ns.lanIp("192.0.2.1"), "");

    ASSERT_TRUE(ip({"-n", ns.name(), "link", "set", "lo", "up"}));
    // A veth pair with both ends in the namespace: a link that carries, and
    // nothing leaves the namespace.
    ASSERT_TRUE(ip({"-n", ns.name(), "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}));
    ASSERT_TRUE(ip({"-n", ns.name(), "addr", "add", "198.51.100.20/24", "dev", "lan0"}));
    ASSERT_TRUE(ip({"-n", ns.name(), "link", "set", "lan1", "up"}));
    ASSERT_TRUE(ip({"-n", ns.name(), "link", "set", "lan0", "up"}));
    // On-link only: still no way out to other networks.
    EXPECT_EQ(ns.lanIp("192.0.2.1"), "");
    EXPECT_EQ(ns.lanIp("198.51.100.99"), "198.51.100.20");

    ASSERT_TRUE(ip({"-n", ns.name(), "route", "add", "default", "via", "198.51.100.1", "dev", "lan0"}));
    EXPECT_EQ(ns.lanIp("192.0.2.1"), "198.51.100.20");
}

} // namespace
} // namespace tessaron
