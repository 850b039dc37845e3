#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace collector {

// The protocol is one datagram of "NAME=value" lines to the socket named by NOTIFY_SOCKET, which
// sd_notify(3) documents as a stable interface; libsystemd would be linked for this alone.
void notifyServiceManager(const std::string& state) noexcept {
    // Read once, before any thread has started to change the environment (none does).
    static const std::string path = [] {
        const char* value = std::getenv("NOTIFY_SOCKET");
        return std::string(value != nullptr ? value : "");
    }();
    sockaddr_un address{};
    // A path, or "@name" for an abstract socket; nothing else is the manager's.
    if (path.empty() || (path[0] != '/' && path[0] != '@') || path.size() >= sizeof address.sun_path)
        return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path[0] == '@') address.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    // A manager that is gone or slow must not hold the service up: the send does not wait.
    (void)sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), length);
    close(fd);
}

std::string reloadingState() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros);
}

}  // namespace collector
