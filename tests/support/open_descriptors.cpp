// Prints the numbers of the descriptors it was started with, one a line, in order: a stand-in
// for a command the program under test starts, to show what that command inherits. It opens
// nothing itself, so every number it prints came from its parent.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main() {
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit <= 0 || limit > (1L << 20)) limit = 1L << 20;
    for (int fd = 0; fd < static_cast<int>(limit); ++fd)
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) std::printf("%d\n", fd);
    return 0;
}
