// netns-exec [--same-mounts] NAMESPACE PROGRAM [ARGS...]
//
// Runs PROGRAM (an absolute path) inside the named network namespace
// (/run/netns/NAMESPACE) and inside a mount namespace of its own in which
// /run/wireguard is a fresh tmpfs: wireguard-go's control sockets are named
// by interface alone, so without it two namespaces' "utun0" would collide.
// With --same-mounts it keeps the caller's mount namespace: a caller that has
// isolated /run/wireguard itself shares it with every program it starts so,
// also across a restart of one of them.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const bool sameMounts = argc > 1 && std::strcmp(argv[1], "--same-mounts") == 0;
    if (sameMounts) {
        --argc;
        ++argv;
    }
    if (argc < 3 || argv[2][0] != '/') {
        std::fprintf(stderr, "usage: netns-exec [--same-mounts] NAMESPACE /absolute/program [args...]\n");
        return 2;
    }
    const std::string name = argv[1];
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
        std::fprintf(stderr, "netns-exec: bad namespace name\n");
        return 2;
    }
    int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        std::perror("netns-exec: setns");
        return 1;
    }
    ::close(ns);
    if (sameMounts) {
        ::execv(argv[2], argv + 2);
        std::perror("netns-exec: exec");
        return 127;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("netns-exec: private mounts");
        return 1;
    }
    ::mkdir("/run/wireguard", 0755);
    if (::mount("tmpfs", "/run/wireguard", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
        std::perror("netns-exec: tmpfs on /run/wireguard");
        return 1;
    }
    ::execv(argv[2], argv + 2);
    std::perror("netns-exec: exec");
    return 127;
}
