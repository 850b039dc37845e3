/*
 * Starts a program with posix_spawnp, its standard streams on files instead of pipes, and learns
 * of its end by polling waitpid. The constructor either sets pid_ or leaves a reason in
 * startError_. reap() alone calls waitpid and records the status; wait(), running() and stop() all
 * go through it, so the exit code and signal stay at their defaults until one of these has seen
 * the end. runCommand() strings the steps together for a one-off command.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace netcheck::test {

namespace {

// An anonymous file: created, unlinked at once, closed on exec in every other child.
int anonymousFile() {
    // mkostemp writes the chosen name into this array, so it cannot be a string literal.
    char path[] = "/tmp/nct-io-XXXXXX";
    int fd = ::mkostemp(path, O_CLOEXEC);
    if (fd >= 0) ::unlink(path);
    return fd;
}

// The child's output descriptor shares its file position with this one. pread with an offset of
// its own leaves that position alone; read or lseek would shift where the child writes next.
std::string readAll(int fd) {
    std::string out;
    if (fd < 0) return out;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

// write may accept only part of the text, so the loop carries on from what is done.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        // The key keeps its '=', so an extra "PATH=/x" replaces PATH but not a variable that
        // merely starts with the same letters.
        std::string key = text.substr(0, text.find('=') + 1);
        bool overridden = false;
        for (const std::string& e : extra) overridden = overridden || e.rfind(key, 0) == 0;
        if (!overridden) env.push_back(text);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers refer into texts, which must outlive them and stay unchanged. The closing null
// marks the end of the list for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
    // With netns "ns1", {"prog", "-v"} becomes ip netns exec ns1 prog -v.
    if (!options.netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", options.netns});
    if (argv.empty()) {
        startError_ = "empty command";
        return;
    }
    // Both descriptors are members, so the destructor closes them after an early return as well.
    outFd_ = anonymousFile();
    errFd_ = anonymousFile();
    int inFd = -1;
    if (options.stdinText) {
        inFd = anonymousFile();
        // The child inherits the file position, so without the rewind it would start at the end
        // and read nothing.
        if (inFd >= 0 && (!writeAll(inFd, *options.stdinText) || ::lseek(inFd, 0, SEEK_SET) != 0)) {
            ::close(inFd);
            inFd = -1;
        }
    } else {
        inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (outFd_ < 0 || errFd_ < 0 || inFd < 0) {
        startError_ = std::string("cannot make the child's files: ") + std::strerror(errno);
        if (inFd >= 0) ::close(inFd);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies at 0, 1 and 2 do not carry the close-on-exec flag, so they survive into the
    // program while the originals close.
    posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd_, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd_, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    // Blocked and ignored signals are inherited across exec. Clearing them keeps the test's own
    // settings from reaching the child, where a blocked SIGTERM would defeat the gentle half of
    // stop().
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose ID is the child's PID, which is what lets stop() signal
    // -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env = mergedEnvironment(options.environment);
    std::vector<char*> argvPtrs = pointers(argv);
    std::vector<char*> envPtrs = pointers(env);
    pid_t pid = -1;
    // The error number is returned, not left in errno. In a namespace the program started here is
    // ip, so a missing target shows up in the exit code, not in startError_.
    int rc = posix_spawnp(&pid, argvPtrs[0], &actions, &attr, argvPtrs.data(), envPtrs.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(inFd);
    if (rc != 0) {
        startError_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return;
    }
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    // Ends the child before its files are closed, with a shorter grace than the default.
    stop(std::chrono::milliseconds(1000));
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool ChildProcess::reap(bool block) {
    // Once reaped, the PID may be given to another process, so it must not be waited for again.
    if (!started() || reaped_) return reaped_;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
        } else if (r < 0) {
            reaped_ = true;  // not our child any more; nothing left to wait for
            status_ = 0;
        }
        return reaped_;
    }
}

bool ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!started()) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is checked before the deadline, so a zero timeout still notices one that has
    // already ended.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ChildProcess::running() {
    return started() && !reap(false);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    // An unreaped child keeps its PID reserved, so after this check the signals cannot hit an
    // unrelated process group.
    if (!running()) return;
    ::kill(-pid_, SIGTERM);
    if (!wait(grace)) {
        ::kill(-pid_, SIGKILL);
        reap(true);
    }
}

int ChildProcess::exitCode() const {
    return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ChildProcess::termSignal() const {
    return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

std::string ChildProcess::out() const {
    return readAll(outFd_);
}

std::string ChildProcess::err() const {
    return readAll(errFd_);
}

RunResult runCommand(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                     ChildOptions options) {
    RunResult result;
    ChildProcess child(std::move(argv), std::move(options));
    if (!child.started()) {
        result.err = child.startError();
        return result;
    }
    result.finished = child.wait(timeout);
    // stop() also reaps, so the exit code and output below are final for the child. finished stays
    // false even if it exits by itself on SIGTERM.
    if (!result.finished) child.stop(std::chrono::milliseconds(500));
    result.exitCode = child.exitCode();
    result.out = child.out();
    result.err = child.err();
    return result;
}

}  // namespace netcheck::test
