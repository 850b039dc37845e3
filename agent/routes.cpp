#include "routes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "unique_fd.h"

extern char** environ;

namespace netcheck {

namespace {

constexpr const char* kRoutesUnavailable = "无法获取路由表";

// The same open file on a descriptor above 2, close-on-exec; the original is closed. With a
// standard stream closed, pipe() hands out that number, and the child's own redirections of
// 0, 1 and 2 would then overwrite or close a pipe end.
int aboveStandardStreams(int fd) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    bool ok;
    SpawnActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions() {
        if (ok) posix_spawn_file_actions_destroy(&actions);
    }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    bool ok;
    SpawnAttributes() { ok = posix_spawnattr_init(&attributes) == 0; }
    ~SpawnAttributes() {
        if (ok) posix_spawnattr_destroy(&attributes);
    }
};

// The child keeps nothing but 0, 1 and 2. The agent's own descriptors are close-on-exec from
// the start; the libraries' (a certificate file OpenSSL reads, the hosts file c-ares reads on
// another thread while the command starts) are not, so the spawn closes all others as well,
// where the platform can: a close-from action (glibc 2.34, FreeBSD 13) or a close-by-default
// flag (macOS).
bool closeInheritedDescriptors(SpawnActions& fa, SpawnAttributes& attr) {
#if defined(NETCHECK_HAVE_SPAWN_CLOSEFROM)
    (void)attr;
    return posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1) == 0;
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    (void)fa;
    return posix_spawnattr_setflags(&attr.attributes, POSIX_SPAWN_CLOEXEC_DEFAULT) == 0;
#else
    (void)fa;
    (void)attr;
    return true;
#endif
}

// The started command until it has been waited for: on any early way out (too much output, an
// exception) it is killed and reaped, so it neither runs on nor stays a zombie.
struct SpawnedChild {
    pid_t pid = -1;
    ~SpawnedChild() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // The exit status, or -1 when it cannot be had.
    int wait() {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        pid = -1;
        return status;
    }
};

std::string captureRoutes() {
    // The command is looked up through PATH only; without one there is nothing to search
    // (posix_spawnp would fall back to a built-in list of folders).
    const char* path = std::getenv("PATH");
    if (path == nullptr || *path == '\0') return kRoutesUnavailable;

    int fds[2];
    if (::pipe(fds) != 0) return kRoutesUnavailable;
    UniqueFd readEnd(aboveStandardStreams(fds[0]));
    UniqueFd writeEnd(aboveStandardStreams(fds[1]));
    if (!readEnd.valid() || !writeEnd.valid()) return kRoutesUnavailable;

    SpawnActions fa;
    SpawnAttributes attr;
    if (!fa.ok || !attr.ok) return kRoutesUnavailable;
    // No shell: stdin from the null device, stdout into the pipe, stderr discarded. Both pipe
    // ends are close-on-exec, so the child keeps only its own copy on fd 1.
    if (posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
            0 ||
        posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.get(), STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) !=
            0 ||
        !closeInheritedDescriptors(fa, attr))
        return kRoutesUnavailable;

    char arg0[] = "netstat", arg1[] = "-rn", arg2[] = "-f", arg3[] = "inet";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    SpawnedChild child;
    if (posix_spawnp(&child.pid, "netstat", &fa.actions, &attr.attributes, argv, environ) != 0) {
        child.pid = -1;
        return kRoutesUnavailable;
    }
    writeEnd.reset();

    // Everything the command writes, up to the cap. A table larger than that is not a routing
    // table worth sending: the command is ended (by the owner above) and the run goes on.
    std::string output;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n > 0) {
            if (static_cast<std::size_t>(n) > kMaxRoutesBytes - output.size())
                return kRoutesUnavailable;
            output.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    int status = child.wait();
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return kRoutesUnavailable;
    return output;
}

}  // namespace

std::string getRoutes() {
    // Runs on a thread of its own: a failure by exception (no memory for the output) is this
    // probe's failure, not the run's.
    try {
        return captureRoutes();
    } catch (...) {
        return kRoutesUnavailable;
    }
}

}  // namespace netcheck
