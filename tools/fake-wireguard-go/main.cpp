// A stand-in for wireguard-go that misbehaves on request, for the tunnel
// engine's fault tests. It reports an interface name through the name file,
// listens on "<socket dir>/<name>.sock" and answers UAPI requests.
//
// Environment:
//   WG_TUN_NAME_FILE                where to write the name (set by the engine)
//   FAKE_WIREGUARD_GO_SOCKET_DIR    directory of the control socket
//   FAKE_WIREGUARD_GO_NAME          the name written, followed by a line feed (default utun7)
//   FAKE_WIREGUARD_GO_MODE          normal | no-name | no-socket | reject | hang | stop
//                                   (stop: it stops itself, SIGSTOP, before it writes the name)
//   FAKE_WIREGUARD_GO_REQUESTS      file to which every request received is appended
//   FAKE_WIREGUARD_GO_HANDSHAKE     file holding the last_handshake_time_sec a get reports,
//                                   read at each request (default, or file missing: 0)
//   FAKE_WIREGUARD_GO_LAUNCH        file to which it writes how it was started: "argv" and its
//                                   arguments on one line, then WG_PROCESS_FOREGROUND,
//                                   WG_TUN_NAME_FILE and LOG_LEVEL as "KEY=value" lines
//   FAKE_WIREGUARD_GO_OCCUPY        a path it puts a directory in place of, so that the file
//                                   there can no longer be written ...
//   FAKE_WIREGUARD_GO_OCCUPY_AT     ... "name": once a file exists there, before it writes the
//                                   name; "set": when a set request arrives, before it answers
//   FAKE_WIREGUARD_GO_CHATTER       "N:file": once it has answered a set request, writes N log
//                                   lines, by turns on standard output and error, then creates file
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

char socketPath[sizeof(sockaddr_un::sun_path)];

void onTerminate(int) {
    if (socketPath[0]) ::unlink(socketPath);
    ::_exit(0);
}

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

void writeAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Digits only, so a test cannot break the reply's shape by accident.
std::string handshakeTime(const std::string& file) {
    if (file.empty()) return "0";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "0";
    char buf[32] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    std::string digits;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) digits.push_back(buf[i]);
    return digits.empty() ? "0" : digits;
}

// Replaces whatever is at path with an empty directory.
void occupy(const std::string& path) {
    if (path.empty()) return;
    ::unlink(path.c_str());
    ::mkdir(path.c_str(), 0700);
}

// Waits (up to 10 s) until something exists at path.
void awaitPath(const std::string& path) {
    struct stat st {};
    for (int i = 0; i < 10000 && ::lstat(path.c_str(), &st) != 0; ++i) ::usleep(1000);
}

[[noreturn]] void idle() {
    for (;;) ::pause();
}

} // namespace

int main(int argc, char** argv) {
    struct sigaction sa{};
    sa.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string mode = env("FAKE_WIREGUARD_GO_MODE", "normal");
    const std::string name = env("FAKE_WIREGUARD_GO_NAME", "utun7");
    const std::string nameFile = env("WG_TUN_NAME_FILE");
    const std::string requests = env("FAKE_WIREGUARD_GO_REQUESTS");
    const std::string handshakeFile = env("FAKE_WIREGUARD_GO_HANDSHAKE");
    const std::string occupied = env("FAKE_WIREGUARD_GO_OCCUPY");
    const std::string occupyAt = env("FAKE_WIREGUARD_GO_OCCUPY_AT");

    if (const std::string launch = env("FAKE_WIREGUARD_GO_LAUNCH"); !launch.empty()) {
        std::string text = "argv";
        for (int i = 1; i < argc; ++i) text += std::string(" ") + argv[i];
        text += "\n";
        for (const char* key : {"WG_PROCESS_FOREGROUND", "WG_TUN_NAME_FILE", "LOG_LEVEL"})
            if (const char* value = std::getenv(key)) text += std::string(key) + "=" + value + "\n";
        int fd = ::open(launch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            writeAll(fd, text);
            ::close(fd);
        }
    }
    if (mode == "stop") ::raise(SIGSTOP);
    if (mode == "no-name") idle();
    if (occupyAt == "name" && !occupied.empty()) {
        awaitPath(occupied);
        occupy(occupied);
    }
    if (!nameFile.empty()) {
        int fd = ::open(nameFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            writeAll(fd, name + "\n");
            ::close(fd);
        }
    }
    if (mode == "no-socket") idle();

    const std::string path = env("FAKE_WIREGUARD_GO_SOCKET_DIR") + "/" + name + ".sock";
    if (path.size() >= sizeof socketPath) return 2;
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return 3;
    std::strcpy(socketPath, path.c_str());
    std::string chatter = env("FAKE_WIREGUARD_GO_CHATTER");
    bool answeredSet = false;

    std::vector<int> held; // connections left unanswered in hang mode
    for (;;) {
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        if (mode == "hang") {
            held.push_back(conn);
            continue;
        }
        std::string request;
        char buf[4096];
        while (request.size() < 2 || request.compare(request.size() - 2, 2, "\n\n") != 0) {
            ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        if (!request.empty() && !requests.empty()) {
            int fd = ::open(requests.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                writeAll(fd, request);
                ::close(fd);
            }
        }
        if (request.rfind("set=1\n", 0) == 0 && occupyAt == "set") occupy(occupied);
        if (request.rfind("set=1\n", 0) == 0) {
            writeAll(conn, mode == "reject" ? "errno=-22\n\n" : "errno=0\n\n");
            answeredSet = true;
        } else if (request.rfind("get=1\n", 0) == 0) {
            writeAll(conn, "private_key=0000000000000000000000000000000000000000000000000000000000000000\n"
                           "last_handshake_time_sec=" +
                               handshakeTime(handshakeFile) + "\nerrno=0\n\n");
        }
        ::close(conn);
        if (answeredSet && !chatter.empty()) {
            const long lines = std::atol(chatter.c_str());
            const std::string done = chatter.substr(chatter.find(':') + 1);
            for (long i = 0; i < lines; ++i)
                writeAll(i % 2 ? 2 : 1, "ERROR: peer(" + std::to_string(i) + ") - no known endpoint for peer\n");
            ::close(::open(done.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            chatter.clear();
        }
    }
}
