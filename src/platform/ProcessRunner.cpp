/*
 * Starts external programs with posix_spawn, never through a shell. runProcess joins three
 * close-on-exec pipes to the child's standard streams, and one poll loop feeds the input and
 * drains both outputs until all close or the deadline passes; then the child is reaped or its
 * process group killed. spawnProcess starts a child without waiting, and reapChild collects it
 * later.
 */
#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tessaron::platform {

namespace {

// Owns the strings and a null-terminated array of pointers into them, the shape posix_spawn wants
// for argv and envp; storage must not change after construction.
struct CStrings {
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    explicit CStrings(std::vector<std::string> items) : storage(std::move(items)) {
        for (auto& s : storage) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    char** get() { return pointers.data(); }
};

// Attributes and file actions are freed together by the destructor; the child starts with no
// signal blocked, every signal at its default disposition, and, with newGroup, in a group whose id
// is its own pid.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes(bool newGroup) {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (newGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, flags);
    }
    // Queued after the dup2 actions, so on glibc 2.34 or later the child closes everything from 3
    // up once its 0, 1 and 2 are in place.
    void closeAbove2() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
        // Elsewhere every descriptor of ours is opened close-on-exec.
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

std::vector<std::string> argvFor(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

// A child that exits without reading its input must not end this process,
// whatever the process-wide SIGPIPE disposition: the signal is held back for
// this thread and a pending one is consumed before it is released.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    const bool wasBlocked = sigismember(&previous, SIGPIPE) == 1;
    ssize_t n = ::write(fd, data, size);
    // errno is saved because the signal calls below may change it.
    const int savedErrno = errno;
    sigset_t pending;
    sigemptyset(&pending);
    // Only when this call did the blocking is a pending SIGPIPE consumed; if it was already
    // blocked, the mask and any pending signal stay as they were.
    if (!wasBlocked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        int sig = 0;
        sigwait(&pipeOnly, &sig);
    }
    if (!wasBlocked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
    return n;
}

// Appends and keeps only the last limit bytes; the front is dropped in
// large steps, so that a long output costs no quadratic copying.
void appendKeepingTail(std::string& kept, const char* data, size_t size, size_t limit) {
    kept.append(data, size);
    // With limit 1000 the front is cut only once at least 65536 bytes over the limit have
    // gathered, so kept may run over until trimToTail makes it exact.
    if (kept.size() > limit && kept.size() - limit >= std::max(limit, size_t(65536)))
        kept.erase(0, kept.size() - limit);
}

void trimToTail(std::string& kept, size_t limit) {
    if (kept.size() > limit) kept.erase(0, kept.size() - limit);
}

} // namespace

// Started stays false and spawnErrno 0 when a pipe cannot be made; exitStatus is set only for a
// normal exit before the deadline.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    ProcessResult result;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return result;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return result;
    }

    // A new process group lets a time-out kill the child and anything it started with one signal.
    SpawnAttributes sa(true);
    posix_spawn_file_actions_adddup2(&sa.actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&sa.actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&sa.actions, err[1], 2);
    sa.closeAbove2();

    CStrings argv(argvFor(path, args));
    CStrings env(options.environment ? *options.environment : currentEnvironment());
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno; the parent then closes the
    // child's ends either way, so the output pipes reach end-of-file once no child holds them.
    int rc = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.get(), env.get());
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        result.spawnErrno = rc;
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    size_t written = 0;
    int inFd = in[1];
    // With no input the child reads end-of-file at once; otherwise the write end is made
    // nonblocking so a full pipe never stalls the loop while output waits.
    if (options.input.empty()) {
        ::close(inFd);
        inFd = -1;
    } else {
        ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
    }
    int outFd = out[0], errFd = err[0];
    char buf[16384];
    while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            // A hang-up on the input lands here too; the write then fails with EPIPE and the
            // descriptor is closed.
            if (fd == inFd) {
                ssize_t w = writeWithoutSigpipe(inFd, options.input.data() + written, options.input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
                    ::close(inFd);
                    inFd = -1;
                }
                continue;
            }
            // Zero bytes means end-of-file and closes that side, as does any error other than
            // EINTR or EAGAIN.
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                appendKeepingTail(fd == outFd ? result.output : result.errorOutput, buf, static_cast<size_t>(r),
                                  options.outputLimit);
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fd);
                (fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    if (inFd >= 0) ::close(inFd);
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    trimToTail(result.output, options.outputLimit);
    trimToTail(result.errorOutput, options.outputLimit);

    // After a time-out the whole group is killed and the wait below blocks until the child is
    // reaped.
    if (result.timedOut) ::kill(-pid, SIGKILL);
    int status = 0;
    for (;;) {
        if (!result.timedOut) {
            // Output is closed; give the child until the deadline to exit.
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) return result;
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timedOut = true;
                ::kill(-pid, SIGKILL);
                continue;
            }
            ::usleep(2000);
            continue;
        }
        if (::waitpid(pid, &status, 0) == pid || errno != EINTR) break;
    }
    // A signalled child, or one that outran the deadline even if it then exited, keeps exitStatus
    // -1.
    if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

// Unless inheritStdio, input is /dev/null and output and error are opened for append at the given
// paths, created with mode 0600; with inheritStdio and outputDescriptor, both go to that
// descriptor.
pid_t spawnProcess(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options) {
    SpawnAttributes sa(options.newProcessGroup);
    if (!options.inheritStdio) {
        posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&sa.actions, 1, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&sa.actions, 2, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    } else if (options.outputDescriptor >= 0) {
        posix_spawn_file_actions_adddup2(&sa.actions, options.outputDescriptor, 1);
        posix_spawn_file_actions_adddup2(&sa.actions, options.outputDescriptor, 2);
    }
    sa.closeAbove2();
    CStrings argv(argvFor(path, args));
    CStrings env(options.environment ? *options.environment : currentEnvironment());
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.get(), env.get());
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// Never blocks; ECHILD counts as gone because a child already reaped has no status left to
// collect.
bool reapChild(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w < 0 && errno == EINTR) continue;
        return w == pid || (w < 0 && errno == ECHILD);
    }
}

// Names are the text before the first '='; each current variable named in entries is dropped and
// entries are appended in order, so with PATH=/a and entries {"PATH=/b"} only PATH=/b remains, at
// the end.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries) {
    std::vector<std::string> env;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (const auto& current : currentEnvironment()) {
        bool replaced = false;
        for (const auto& e : entries) replaced = replaced || nameOf(e) == nameOf(current);
        if (!replaced) env.push_back(current);
    }
    env.insert(env.end(), entries.begin(), entries.end());
    return env;
}

} // namespace tessaron::platform
