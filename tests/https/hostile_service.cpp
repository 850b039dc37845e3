/*
 * Provides loopback peers that follow a script or slow a connection down, to see how a client
 * copes. Both servers accept on one thread and give each connection a worker: HostileService hands
 * its TLS session to the script, while DripRelay passes the bytes on without decrypting them.
 * Their destructors set stopping_, wake the accept loop, join it and then join the workers.
 * GzipBomb stands apart and yields an unending gzip stream piece by piece.
 */
#include "hostile_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace netcheck::testing {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

// Waits for fd to become readable, giving up when stopping; false then.
bool waitReadable(int fd, int stopFd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    // The stop descriptor wins when both are ready, so a steady flow of new connections cannot
    // hold up shutdown.
    return (fds[1].revents & POLLIN) == 0;
}

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Returns one request, head and body, or an empty string if the connection ends first or the
// buffer passes 64 KiB without a blank line. Bytes read beyond the request stay in pending_ for
// the next call. A 100-byte head, blank line included, with Content-Length: 20 takes 120 bytes
// from the buffer.
std::string HostileConnection::readRequest() {
    char buffer[16384];
    auto fill = [&]() {
        int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (pending_.size() > kMaxHead || !fill()) return {};
    }
    std::string head = pending_.substr(0, end + 4);
    std::size_t length = 0;
    // The leading line break ties the match to the start of a header line, so X-Content-Length is
    // passed over. With neither spelling present, length stays 0 and no body is awaited.
    for (std::string_view name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        std::size_t at = head.find(name);
        if (at != std::string::npos)
            length = std::strtoul(head.c_str() + at + name.size(), nullptr, 10);
    }
    while (pending_.size() < end + 4 + length)
        if (!fill()) return {};
    std::string request = pending_.substr(0, end + 4 + length);
    pending_.erase(0, end + 4 + length);
    return request;
}

// Sends at most 1 MiB per call, so stopping is noticed between pieces and the size fits an int.
// False can mean that part of the data has already gone out.
bool HostileConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (stopping()) return false;
        int n = SSL_write(ssl_, bytes.data(),
                          static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void HostileConnection::waitForClose() {
    char byte;
    // The socket is shut down when the server stops, which ends the read.
    while (!stopping() && SSL_read(ssl_, &byte, 1) > 0) {
    }
}

HostileService::HostileService(const Certificate& serverCert, HostileScript script)
    : script_(std::move(script)), ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    if (!ctx_ || SSL_CTX_use_certificate(ctx_.get(), serverCert.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), serverCert.key.get()) != 1)
        throw std::runtime_error("hostile service: TLS set-up");
    thread_ = std::thread([this] {
        while (waitReadable(listener_.fd(), listener_.stopFd())) {
            int fd = accept(listener_.fd(), nullptr, nullptr);
            if (fd < 0) continue;
            // Counted before the handshake, so a client that rejects the certificate still adds
            // one.
            ++accepted_;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

HostileService::~HostileService() {
    stopping_ = true;
    listener_.wake();
    {
        std::lock_guard lock(mutex_);
        // Ends a worker blocked in a TLS read or write, which the join below would otherwise wait
        // for.
        for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    // With the accept thread gone, workers_ no longer grows and needs no lock. Holding mutex_ here
    // would deadlock with a worker waiting for it in record().
    for (auto& w : workers_) w.join();
    for (int fd : open_) close(fd);
}

std::vector<std::string> HostileService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HostileService::record(const std::string& head) {
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
}

void HostileService::serve(int fd) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        HostileConnection connection(ssl, stopping_);
        script_(connection);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    shutdown(fd, SHUT_RDWR);
    // Closed when the service goes, so a shutdown from the destructor never hits a reused fd.
}

DripRelay::DripRelay(int targetPort, std::chrono::milliseconds interval)
    : targetPort_(targetPort), interval_(interval) {
    thread_ = std::thread([this] {
        while (waitReadable(listener_.fd(), listener_.stopFd())) {
            int fd = accept(listener_.fd(), nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] { relay(fd); });
        }
    });
}

DripRelay::~DripRelay() {
    stopping_ = true;
    listener_.wake();
    if (thread_.joinable()) thread_.join();
    for (auto& w : workers_) w.join();
}

// Forwards client bytes at once but returns the target's bytes singly, at least interval_ apart:
// at 100 ms, a 50-byte reply takes about five seconds. If the target cannot be reached, the client
// is simply closed.
void DripRelay::relay(int client) {
    int server = connectLoopback(targetPort_);
    std::string toClient;
    char buffer[16384];
    auto lastSent = std::chrono::steady_clock::now();
    while (server >= 0 && !stopping_) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {listener_.stopFd(), POLLIN, 0}};
        // With nothing queued there is no byte to time, so poll sleeps until a socket or the stop
        // descriptor wakes it.
        int wait = toClient.empty() ? -1 : static_cast<int>(interval_.count());
        if (poll(fds, 3, wait) < 0) continue;
        if (fds[2].revents & POLLIN) break;
        // POLLHUP counts as readable so that recv reports the close and ends the loop, instead of
        // poll returning at once over and over.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0 || send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            toClient.append(buffer, static_cast<std::size_t>(n));
        }
        auto now = std::chrono::steady_clock::now();
        if (!toClient.empty() && now - lastSent >= interval_) {
            if (send(client, toClient.data(), 1, MSG_NOSIGNAL) != 1) break;
            toClient.erase(0, 1);
            lastSent = now;
        }
    }
    if (server >= 0) close(server);
    close(client);
}

// Kept on the heap because zlib's internal state points back to its z_stream, which therefore must
// not move.
struct GzipBomb::State {
    z_stream z{};
};

GzipBomb::GzipBomb() : state_(std::make_unique<State>()) {
    // Adding 16 to the window bits selects a gzip header and trailer instead of zlib's own.
    if (deflateInit2(&state_->z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
}

GzipBomb::~GzipBomb() {
    deflateEnd(&state_->z);
}

// Compresses another 1 MiB of spaces into roughly a kilobyte. The sync flush lets a receiver
// unpack each piece on arrival. The stream is never finished, and the pieces only decode when
// joined in order from the first.
std::string GzipBomb::next() {
    static const std::string spaces(1 << 20, ' ');
    std::string out;
    unsigned char buffer[65536];
    z_stream& z = state_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(spaces.data()));
    z.avail_in = static_cast<uInt>(spaces.size());
    do {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        deflate(&z, Z_SYNC_FLUSH);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    } while (z.avail_in > 0 || z.avail_out == 0);
    return out;
}

}  // namespace netcheck::testing
