#include "routes.h"

#include <fcntl.h>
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

}  // namespace

std::string getRoutes() {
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
    if (!fa.ok) return kRoutesUnavailable;
    // No shell: stdin from the null device, stdout into the pipe, stderr discarded. Both pipe
    // ends are close-on-exec, so the child keeps only its own copy on fd 1.
    if (posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
            0 ||
        posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.get(), STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0)
        return kRoutesUnavailable;

    char arg0[] = "netstat", arg1[] = "-rn", arg2[] = "-f", arg3[] = "inet";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "netstat", &fa.actions, nullptr, argv, environ) != 0)
        return kRoutesUnavailable;
    writeEnd.reset();

    std::string output;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kRoutesUnavailable;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return kRoutesUnavailable;
    return output;
}

}  // namespace netcheck
