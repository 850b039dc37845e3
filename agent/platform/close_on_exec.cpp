/*
 * Wraps socket() so that a caller gets either a close-on-exec descriptor or -1.
 */
#include "close_on_exec.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netcheck {

int openCloseOnExecSocket(int domain, int type, int protocol) noexcept {
#ifdef SOCK_CLOEXEC
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
    int fd = ::socket(domain, type, protocol);
    // A socket that cannot be marked is closed here, since returning -1 would leak it.
    if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
#endif
}

}  // namespace netcheck
