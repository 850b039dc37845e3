/*
 * Opens loopback connections and reads HTTP replies from them byte by byte, over TLS or plain TCP.
 * Both kinds of connection share one read loop, which adds what arrives to the caller's buffer
 * until a whole reply can be cut off its front. That buffer carries bytes from one call to the
 * next, so a connection needs the same one throughout. Waits are split into short polls against a
 * deadline, with socket timeouts behind them.
 */
#include "raw_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>

namespace collector_test {

// The caller owns the descriptor returned and must close it.
int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int yes = 1;
    // Sends small writes at once instead of holding them back to be joined, so the pace a test
    // chooses is the pace on the wire.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // Bounded waits everywhere: a test never hangs on a silent server.
    timeval t{15, 0};
    // The timeout holds for each blocking call, not for a whole exchange, and covers OpenSSL's
    // reads on this socket too.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    return fd;
}

bool waitForClose(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds down to 0 and ends the wait. It also keeps a
        // negative timeout from poll, which would wait without end.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // 0 is an orderly end of stream; a negative result once poll has reported the socket is
        // taken as a reset.
        if (n <= 0) return true;
    }
}

// Runs a client against memory buffers instead of a socket, so the hello can be collected without
// a server.
std::string clientHello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // ssl now owns both BIOs, and SSL_free releases them.
    SSL_set_bio(ssl, in, out);
    // the macro form casts old-style
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>("localhost"));
    SSL_connect(ssl);  // wants to read the reply: the hello is in out
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // data points into memory that out owns, so the bytes are copied before SSL_free.
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// A connect that failed halfway leaves some members unset, hence the checks. SSL_set_fd does not
// hand over the descriptor, so it is closed here. No TLS close alert is sent: the peer sees just
// the TCP connection end.
TlsClient::~TlsClient() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
}

// Meant for one call per object, since it overwrites fd, ctx and ssl. After a failure the
// destructor releases whatever was set up.
bool TlsClient::connect(int port, const std::string& caFile, bool tls12) {
    // A write to a connection the server has closed fails the call, not the test process.
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    fd = connectLoopback(port);
    if (fd < 0) return false;
    ctx = SSL_CTX_new(TLS_client_method());
    if (tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
    // Makes the handshake fail when the server's certificate does not lead to caFile; a client
    // does not insist on this by default.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // the macro form casts old-style
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>("localhost"));
    return SSL_connect(ssl) == 1;
}

bool TlsClient::send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string TlsClient::receive(std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        // Decrypted bytes may already wait inside ssl. They have left the socket, so poll would
        // not report them.
        if (SSL_pending(ssl) == 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        // A close, an error and a socket timeout all end the reading; what came before is still
        // returned.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

namespace {

std::string lower(std::string text) {
    // tolower is undefined for negative values, which a plain char can hold, hence the unsigned
    // char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Waits for bytes and reads some: > 0 bytes read, 0 nothing within the wait, < 0 closed.
using ReadSome = std::function<long(char*, std::size_t, int waitMillis)>;

RawReply readWith(const ReadSome& read, std::string& buffer, std::chrono::milliseconds limit,
                  bool head) {
    RawReply reply;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    // The buffer is tried before any read, so a reply left over from an earlier call is returned
    // without touching the connection. It is tried again before the deadline is, so bytes from the
    // last read still count.
    while (!takeReply(buffer, head, reply) && std::chrono::steady_clock::now() < deadline) {
        const long n = read(chunk, sizeof chunk, 100);
        // On a close mid-reply, status stays 0 and the partial bytes remain in buffer.
        if (n < 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return reply;
}

long readTls(TlsClient& c, char* out, std::size_t size, int waitMillis) {
    if (SSL_pending(c.ssl) == 0) {
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, waitMillis) <= 0) return 0;
    }
    const int n = SSL_read(c.ssl, out, static_cast<int>(size));
    // Any failed read counts as closed, as ReadSome requires; 0 is kept for a wait in which
    // nothing came.
    return n > 0 ? n : -1;
}

long readPlain(int fd, char* out, std::size_t size, int waitMillis) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMillis) <= 0) return 0;
    const ssize_t n = recv(fd, out, size, 0);
    return n > 0 ? static_cast<long>(n) : -1;
}

}  // namespace

std::string RawReply::header(const std::string& name) const {
    const std::string wanted = lower(name) + ":";
    // at is the CRLF before the line being examined, so the status line is skipped. In "HTTP/1.1
    // 200 OK\r\nA: b\r\n" it is 15 and end is 21, which gives the 4 characters "A: b".
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end - at - 2);
        if (lower(line.substr(0, wanted.size())) == wanted) {
            const std::size_t value = line.find_first_not_of(' ', wanted.size());
            return value == std::string::npos ? "" : line.substr(value);
        }
        at = end;
    }
    return "";
}

bool RawReply::has(const std::string& name) const {
    // The CRLF in front ties the name to the start of a line. Unlike header(), this tells an empty
    // value from an absent header.
    const std::string wanted = "\r\n" + lower(name) + ":";
    return lower(head).find(wanted) != std::string::npos;
}

bool takeReply(std::string& buffer, bool head, RawReply& reply) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    RawReply r;
    // Keeps the CRLF of the last header line, which header() needs to find that line's end.
    r.head = buffer.substr(0, end + 2);
    std::size_t length = 0;
    // A reply to HEAD may state the length of a body it does not carry, and waiting for that would
    // never end. An absent header gives 0.
    if (!head) length = static_cast<std::size_t>(std::atol(r.header("Content-Length").c_str()));
    if (buffer.size() < end + 4 + length) return false;
    r.body = buffer.substr(end + 4, length);
    // In "HTTP/1.1 200" the code starts at index 9, so the head must reach past index 11;
    // otherwise status stays 0.
    if (r.head.rfind("HTTP/1.", 0) == 0 && r.head.size() > 12)
        r.status = std::atoi(r.head.c_str() + 9);
    // Removes just this reply, so the start of a following one stays for the next call.
    buffer.erase(0, end + 4 + length);
    reply = std::move(r);
    return true;
}

RawReply readReply(TlsClient& c, std::string& buffer, std::chrono::milliseconds limit, bool head) {
    return readWith(
        [&c](char* out, std::size_t size, int wait) { return readTls(c, out, size, wait); }, buffer,
        limit, head);
}

RawReply readReply(int fd, std::string& buffer, std::chrono::milliseconds limit, bool head) {
    return readWith(
        [fd](char* out, std::size_t size, int wait) { return readPlain(fd, out, size, wait); },
        buffer, limit, head);
}

bool readToClose(TlsClient& c, std::string& buffer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        const long n = readTls(c, chunk, sizeof chunk, 100);
        // Bytes read before the close are already in buffer, so a caller can check what the server
        // sent last.
        if (n < 0) return true;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace collector_test
