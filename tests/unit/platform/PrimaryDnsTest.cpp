// The primary DNS server as the resolver files name it.
#include "platform/PrimaryDns.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "unit/tunnel/StoreTestSupport.h"

namespace tessaron::platform {
namespace {

using test::spit;
using test::TempDirectory;

TEST(PrimaryDns, FirstNameserverOfAFile) {
    struct Case {
        const char* text;
        std::optional<std::string> server;
    } cases[] = {
        {"nameserver 192.168.1.1\n", "192.168.1.1"},
        {"# managed\nsearch lan\nnameserver 10.0.0.53\nnameserver 1.1.1.1\n", "10.0.0.53"},
        {"; nameserver 9.9.9.9\n# nameserver 9.9.9.8\nnameserver\t 8.8.8.8  # upstream\n", "8.8.8.8"},
        {"nameserver 1.2.3.4", "1.2.3.4"},
        {"nameserver 1.2.3.4\r\n", "1.2.3.4"},
        // Entries the resolver cannot use are passed over.
        {"nameserver bogus\nnameserver 300.1.1.1\nnameserver fe80::1%eth0\n", "fe80::1%eth0"},
        {"nameserver 2001:db8::53\nnameserver 10.0.0.1\n", "2001:db8::53"},
        // The keyword starts the line and stands alone.
        {"  nameserver 1.2.3.4\n", std::nullopt},
        {"nameservers 1.2.3.4\n", std::nullopt},
        {"nameserver\n", std::nullopt},
        {"search lan\noptions edns0\n", std::nullopt},
        {"", std::nullopt},
    };
    TempDirectory dir("dns");
    const std::string file = dir.path() + "/resolv.conf";
    for (const auto& c : cases) {
        // The same path is overwritten for each case, so no case sees an earlier case's text.
        spit(file, c.text);
        EXPECT_EQ(primaryDnsServer({file}), c.server) << c.text;
    }
}

TEST(PrimaryDns, FirstFileThatNamesOneWins) {
    TempDirectory dir("dns");
    const std::string resolved = dir.path() + "/resolved.conf";
    const std::string classic = dir.path() + "/resolv.conf";
    spit(classic, "nameserver 127.0.0.53\n");
    EXPECT_EQ(primaryDnsServer({resolved, classic}), "127.0.0.53");
    // A file that exists but names no server does not end the search; the next file still answers.
    spit(resolved, "# no upstream servers\n");
    EXPECT_EQ(primaryDnsServer({resolved, classic}), "127.0.0.53");
    spit(resolved, "nameserver 192.168.1.1\n");
    EXPECT_EQ(primaryDnsServer({resolved, classic}), "192.168.1.1");
    // A missing file and a directory both give nothing, and so does an empty list.
    EXPECT_EQ(primaryDnsServer({dir.path() + "/none", dir.path()}), std::nullopt);
    EXPECT_EQ(primaryDnsServer({}), std::nullopt);

    // The classic file is often a link into the resolver's own directory.
    const std::string link = dir.path() + "/link.conf";
    ASSERT_EQ(::symlink(resolved.c_str(), link.c_str()), 0);
    EXPECT_EQ(primaryDnsServer({link}), "192.168.1.1");
}

TEST(PrimaryDns, SystemFilesPreferTheResolverServiceUpstreams) {
    EXPECT_EQ(systemResolverFiles(),
              (std::vector<std::string>{"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"}));
}

} // namespace
} // namespace tessaron::platform
