#include "standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace netcheck {
namespace {

// A forked child closes `closed`, calls openClosedStandardStreams() and checks: each closed one
// is now the null device (0 reads end-of-file, 1 and 2 take writes), each open one is still
// the file it was, and a new socket lands above 2. Its exit status is 0 or the failed check.
int childCheck(const std::vector<int>& closed) {
    pid_t pid = ::fork();
    if (pid == 0) {
        struct stat null {};
        struct stat before[3]{};
        if (::stat("/dev/null", &null) != 0) ::_exit(10);
        for (int fd = 0; fd <= 2; ++fd)
            if (::fstat(fd, &before[fd]) != 0) ::_exit(10);
        for (int fd : closed) ::close(fd);
        openClosedStandardStreams();
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat now {};
            if (::fstat(fd, &now) != 0) ::_exit(11);
            bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
            if (!wasClosed) {
                if (now.st_dev != before[fd].st_dev || now.st_ino != before[fd].st_ino) ::_exit(12);
                continue;
            }
            if (!S_ISCHR(now.st_mode) || now.st_rdev != null.st_rdev) ::_exit(13);
            char byte = 0;
            if (fd == STDIN_FILENO && ::read(fd, &byte, 1) != 0) ::_exit(14);
            if (fd != STDIN_FILENO && ::write(fd, "x", 1) != 1) ::_exit(15);
        }
        if (::socket(AF_INET, SOCK_DGRAM, 0) <= STDERR_FILENO) ::_exit(16);
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardStreams, ClosedOnesBecomeTheNullDeviceOpenOnesStay) {
    const std::vector<int> cases[] = {{}, {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}};
    for (const std::vector<int>& closed : cases) {
        std::string label;
        for (int fd : closed) label += std::to_string(fd) + " ";
        EXPECT_EQ(childCheck(closed), 0) << "closed: " << label;
    }
}

}  // namespace
}  // namespace netcheck
