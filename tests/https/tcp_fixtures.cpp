/*
 * Opens loopback TCP sockets and runs accept threads on them that a pipe can stop. Each accept
 * thread blocks in waitReadable on its listening socket and the pipe's read end; the owner's
 * destructor writes one byte to the pipe and joins. Nothing reads that byte, so the pipe stays
 * readable and releases the accept loop and every tunnel together. ConnectProxy gives each client
 * a thread in serve, which reads the request head, records it under the mutex, connects to the
 * fixed port and relays both ways.
 */
#include "tcp_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace netcheck::testing {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// The caller owns the returned descriptor, which is bound but not yet listening. Binding to port 0
// lets the kernel pick a free port, and getsockname reads the choice back into port.
int boundSocket(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// Waits until fd is readable or the stop pipe fires; false on stop.
bool waitReadable(int fd, int stopFd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    // Stop wins when both are ready. A hangup or error on fd also gives true, leaving the caller's
    // next accept or recv to report it.
    return (fds[1].revents & POLLIN) == 0;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The search starts at the first line break, so the request line is never matched. Case is
// ignored, the first match wins, and a missing header looks the same as an empty one.
std::string headerValue(const std::string& head, const std::string& name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, (name + ":").c_str(), name.size() + 1) == 0) {
            std::size_t start = pos + name.size() + 1;
            while (start < head.size() && head[start] == ' ') ++start;
            return head.substr(start, head.find("\r\n", start) - start);
        }
    }
    return {};
}

}  // namespace

Listener::Listener() {
    fd_ = boundSocket(port_);
    if (listen(fd_, 16) != 0 || pipe(stopPipe_) != 0) {
        // The destructor does not run when a constructor throws, so the socket has to be closed
        // here.
        close(fd_);
        throw std::runtime_error("listen");
    }
}

Listener::~Listener() {
    close(fd_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

void Listener::wake() {
    char b = 1;
    (void)!write(stopPipe_[1], &b, 1);
}

SilentServer::SilentServer() {
    thread_ = std::thread([this] {
        while (waitReadable(listener_.fd(), listener_.stopFd())) {
            int c = accept(listener_.fd(), nullptr, nullptr);
            if (c < 0) continue;
            // Only this thread touches held_, so it needs no lock; accepted_ is atomic because
            // accepted() may read it from another thread.
            held_.push_back(c);
            ++accepted_;
        }
        for (int c : held_) close(c);
    });
}

SilentServer::~SilentServer() {
    listener_.wake();
    thread_.join();
}

ConnectProxy::ConnectProxy(int targetPort) : targetPort_(targetPort) {
    thread_ = std::thread([this] {
        while (waitReadable(listener_.fd(), listener_.stopFd())) {
            int c = accept(listener_.fd(), nullptr, nullptr);
            if (c < 0) continue;
            ++accepted_;
            tunnels_.emplace_back([this, c] { serve(c); });
        }
        // Joining the tunnels here means that the destructor's single join of thread_ waits for
        // them too.
        for (auto& t : tunnels_) t.join();
    });
}

ConnectProxy::~ConnectProxy() {
    listener_.wake();
    thread_.join();
}

std::vector<ProxyRequest> ConnectProxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ConnectProxy::serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!waitReadable(client, listener_.stopFd())) break;
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = head.find("\r\n\r\n");
    // Reached on disconnect, on stop, or when 65536 bytes or more hold no blank line; the client
    // gets no reply.
    if (end == std::string::npos) {
        close(client);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(
            {head.substr(0, head.find("\r\n")), headerValue(head, "Proxy-Authorization")});
    }
    int upstream = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(targetPort_);
    // The conditions short-circuit, so connect is tried only for a CONNECT request with a valid
    // socket. Refused requests have already been recorded.
    if (head.rfind("CONNECT ", 0) != 0 || upstream < 0 ||
        connect(upstream, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const char refusal[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        writeAll(client, refusal, sizeof refusal - 1);
        if (upstream >= 0) close(upstream);
        close(client);
        return;
    }
    const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool ok = writeAll(client, established, sizeof established - 1);
    // Bytes that came after the request head belong to the tunnel.
    std::string rest = head.substr(end + 4);
    if (ok && !rest.empty()) ok = writeAll(upstream, rest.data(), rest.size());
    while (ok) {
        pollfd fds[3] = {
            {client, POLLIN, 0}, {upstream, POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) continue;
        if (fds[2].revents & POLLIN) break;
        for (int k = 0; k < 2 && ok; ++k) {
            // Hangup and error count as readable so that recv can return 0 or less and end the
            // tunnel; skipping them would make poll return at once forever.
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t n = recv(fds[k].fd, buf, sizeof buf, 0);
            // Index 1 - k is the opposite end: client bytes (k = 0) go to upstream (1). End of
            // stream from either side closes both directions.
            ok = n > 0 && writeAll(fds[1 - k].fd, buf, static_cast<std::size_t>(n));
        }
    }
    close(upstream);
    close(client);
}

int deadLoopbackPort() {
    int port = 0;
    int fd = boundSocket(port);
    close(fd);  // bound but never listening, then released: connections are refused
    return port;
}

}  // namespace netcheck::testing
