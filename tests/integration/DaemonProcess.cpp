/*
 * Starts tessarond as a child process in a private temporary directory and talks to it over its
 * Unix socket. DaemonDirectory creates that directory and writes the settings and overrides files
 * the daemon reads. DaemonProcess forks and execs the daemon with standard error sent to a file,
 * which errorOutput, hasLine and waitForLine read back. RawClient makes framed exchanges over one
 * connection in this process, while requestAs forks a child that takes another uid and gid, makes
 * the same exchange and hands the reply back through a pipe.
 */
#include "DaemonProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ipc/IpcProtocol.h"

namespace tessaron::integration {

using namespace std::chrono_literals;

DaemonDirectory::DaemonDirectory() {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/tessaron-it-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::chmod(root_.c_str(), 0755);
}

DaemonDirectory::~DaemonDirectory() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws; the whole tree goes, data and socket
    // included.
    std::filesystem::remove_all(root_, ignored);
}

// The data directory is made with mode 0700 before the settings file is written into it.
void DaemonDirectory::writeSettings(const std::string& content) const {
    ::mkdir(dataDirectory().c_str(), 0700);
    std::ofstream(dataDirectory() + "/appsettings.json", std::ios::binary) << content;
}

void DaemonDirectory::writeOverrides(const std::string& extraMembers) const {
    std::ofstream out(overridesPath(), std::ios::binary);
    // The data directory and socket always point into this directory; extra members are raw JSON
    // text after a comma, so "A":1 gives {...,"A":1}.
    out << R"({"DataDirectory":")" << dataDirectory() << R"(","SocketPath":")" << socketPath() << '"';
    if (!extraMembers.empty()) out << ',' << extraMembers;
    out << '}';
}

DaemonProcess::DaemonProcess(const DaemonDirectory& dir, std::optional<uid_t> runAs,
                             std::optional<std::vector<std::string>> args, std::vector<std::string> launcher)
    : dir_(dir) {
    std::vector<std::string> argv = std::move(launcher);
    // Launcher words come first, so the daemon's path becomes an argument of the launcher program.
    argv.push_back(TESSAROND_PATH);
    if (args) {
        argv.insert(argv.end(), args->begin(), args->end());
    } else {
        // Explicit args replace the default --overrides pair entirely.
        argv.insert(argv.end(), {"--overrides", dir.overridesPath()});
    }
    std::vector<char*> raw;
    // execv needs a null-terminated array of mutable char pointers; these point into argv, which
    // lives until exec.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    // Opened with O_CLOEXEC before fork; the copy dup2 makes has no close-on-exec flag, so only
    // standard error keeps the file after exec.
    const int err = ::open(dir.stderrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(err, STDERR_FILENO);
        // Standard input and output go to /dev/null, so the daemon never reads the test's terminal
        // or writes into its output.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (runAs) {
            // Groups are dropped first, then gid, then uid, since after setuid the process could
            // not change them; 126 marks a failed drop, 127 a failed exec.
            if (::setgroups(0, nullptr) != 0 || ::setgid(*runAs) != 0 || ::setuid(*runAs) != 0) ::_exit(126);
        }
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    ::close(err);
}

DaemonProcess::~DaemonProcess() {
    // Only a child not yet reaped by waitForExit is killed; waitpid then reaps it.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string DaemonProcess::errorOutput() const {
    std::ifstream in(dir_.stderrPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool DaemonProcess::hasLine(const std::string& line) const {
    std::istringstream lines(errorOutput());
    // Only a whole, exactly equal line counts; a partial match does not.
    for (std::string l; std::getline(lines, l);)
        if (l == line) return true;
    return false;
}

bool DaemonProcess::waitForLine(const std::string& line) const {
    // Polls the standard error file, since the daemon writes to it while running.
    return eventually([&] { return hasLine(line); });
}

void DaemonProcess::signal(int number) const { ::kill(pid_, number); }

Exit DaemonProcess::waitForExit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG lets the loop poll every 10 ms until the deadline instead of blocking.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // A signalled end gives exited false, status -1; reaped_ is set either way so the
            // destructor sends no kill.
            if (WIFEXITED(status)) return Exit{true, WEXITSTATUS(status)};
            return Exit{false, -1};
        }
        std::this_thread::sleep_for(10ms);
    }
    // On time-out the default Exit comes back and the process keeps running until the destructor.
    return Exit{};
}

RawClient::RawClient(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size minus one bytes are copied, so the zeroed last byte stays as terminator.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // A 30 s receive time-out keeps a silent daemon from blocking a read forever.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

// MSG_NOSIGNAL makes a send on a closed socket an error instead of a SIGPIPE that would end the
// test.
void RawClient::sendRaw(std::string_view bytes) const { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

void RawClient::sendHeader(int32_t length) const {
    // The header is the int32's raw bytes, in host byte order.
    sendRaw(std::string_view(reinterpret_cast<const char*>(&length), sizeof length));
}

// A half-close: the daemon sees the end of input while the reply can still be read.
void RawClient::closeWrite() const { ::shutdown(fd_, SHUT_WR); }

std::optional<PipeResponse> RawClient::reply() const {
    try {
        return PipeResponse::fromJson(IpcProtocol::readMessage(fd_));
    } catch (const IpcProtocolError& e) {
        // Closed unanswered; a reset when our request was still unread.
        const bool closed = e.kind() == IpcProtocolError::Kind::connectionClosed ||
                            (e.kind() == IpcProtocolError::Kind::ioError && e.value() == ECONNRESET);
        // Any other protocol error fails the test, yet still returns no value.
        EXPECT_TRUE(closed) << e.describe();
        return std::nullopt;
    }
}

std::optional<PipeResponse> RawClient::request(const PipeCommand& command) const {
    if (fd_ < 0) return std::nullopt;
    try {
        IpcProtocol::writeMessage(fd_, command.toJson());
    } catch (const IpcProtocolError&) {
        return std::nullopt; // closed before the request was taken
    }
    return reply();
}

std::optional<PipeResponse> requestAs(uid_t uid, gid_t gid, const std::string& socketPath,
                                      const PipeCommand& command) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        // The child reports "R" and the reply's JSON, or "N" for no reply.
        ::close(pipeFds[0]);
        std::string out = "N";
        // Same drop order as for the daemon; if any step fails the child reports "N" without
        // connecting.
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
            timeval tv{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                try {
                    IpcProtocol::writeMessage(fd, command.toJson());
                    // Any exception during the exchange leaves out as "N".
                    out = "R" + IpcProtocol::readMessage(fd);
                } catch (...) {
                }
            }
        }
        const char* p = out.data();
        size_t left = out.size();
        // Loops over partial writes, since a large reply may not fit the pipe in one write.
        while (left > 0) {
            const ssize_t n = ::write(pipeFds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        // A read cut by a signal is retried; end of file or another error ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    // Only "R" followed by the reply's JSON yields a response; "N", or nothing when the child
    // died, gives none.
    if (result.empty() || result[0] != 'R') return std::nullopt;
    return PipeResponse::fromJson(std::string_view(result).substr(1));
}

} // namespace tessaron::integration
