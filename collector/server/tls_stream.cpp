/*
 * Drives a server-side OpenSSL session over a non-blocking socket through a custom BIO whose
 * callbacks call recv and send directly. attempt makes one SSL call and sorts the outcome into
 * finished, wait to read or wait to write; on a wait the operation in the header calls
 * armDeadline, waits on the socket and tries again. Core holds what they share: a callback leaves
 * its errno in ioError for attempt to report, and the timer's handler sets timedOut for the
 * resumed operation to find.
 */
#include "tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <climits>
#include <new>

namespace collector {

namespace tls_detail {

namespace {

namespace asio = boost::asio;

#ifdef MSG_NOSIGNAL
// Sending to a peer that has gone would otherwise raise SIGPIPE, whose default action ends the
// process; with the flag, send fails with EPIPE and that lands in ioError.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// The socket BIO: OpenSSL reads records off the socket and writes them to it itself.
int bioRead(BIO* bio, char* out, int size) {
    // A retry flag left from an earlier call would make SSL_get_error report a wait where this
    // call met the end of the stream or a real error.
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    auto& core = *static_cast<Core*>(BIO_get_data(bio));
    const auto wanted = static_cast<std::size_t>(size);
    // These bytes came off the socket first, so they must run out before recv is called. With 300
    // left and 200 wanted, 200 are copied and earlyAt moves on by 200; the next read gets at most
    // the last 100.
    if (core.earlyAt < core.early.size()) {
        const std::size_t n = std::min(wanted, core.early.size() - core.earlyAt);
        std::memcpy(out, core.early.data() + core.earlyAt, n);
        core.earlyAt += n;
        if (core.earlyAt == core.early.size()) {
            std::string().swap(core.early);
            core.earlyAt = 0;
        }
        return static_cast<int>(n);
    }
    for (;;) {
        const ssize_t n = ::recv(core.socket.native_handle(), out, wanted, 0);
        if (n >= 0) return static_cast<int>(n);  // 0: the peer has shut its side
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) {
            // OpenSSL turns this flag into SSL_ERROR_WANT_READ, and attempt turns that into
            // Step::WantRead; without it the -1 would count as a fatal error.
            BIO_set_retry_read(bio);
        } else {
            core.ioError = errno;
        }
        return -1;
    }
}

int bioWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    auto& core = *static_cast<Core*>(BIO_get_data(bio));
    for (;;) {
        const ssize_t n =
            ::send(core.socket.native_handle(), data, static_cast<std::size_t>(size), kSendFlags);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) {
            BIO_set_retry_write(bio);
        } else {
            core.ioError = errno;
        }
        return -1;
    }
}

// OpenSSL flushes after writing a handshake flight and takes 0 for a failure, so the flush has to
// report success.
long bioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is buffered here
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO*) {
    return 1;
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "collector socket");
        if (m == nullptr) return m;
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        BIO_meth_set_destroy(m, bioDestroy);
        return m;
    }();
    return method;
}

boost::system::error_code sslError(unsigned long code) {
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

Attempt attempt(Core& core, Call call, void* data, std::size_t size) {
    SSL* ssl = core.ssl.get();
    if (ssl == nullptr) return {Step::Done, asio::error::no_memory, 0};
    const int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    if ((call == Call::Read || call == Call::Write) && length == 0) return {};
    // SSL_get_error looks at the thread's error queue as well as at r, so an entry left by other
    // work would turn a plain wait into a failure.
    ERR_clear_error();
    core.ioError = 0;
    int r = 0;
    switch (call) {
        case Call::Handshake:
            r = SSL_do_handshake(ssl);
            break;
        case Call::Read:
            r = SSL_read(ssl, data, length);
            break;
        case Call::Write:
            r = SSL_write(ssl, data, length);
            break;
        case Call::Shutdown:
            r = SSL_shutdown(ssl);
            if (r >= 0) return {};  // 0: close_notify sent, the peer's not awaited
            break;
    }
    // A successful handshake returns 1, which is a status and not a byte count.
    if (r > 0) return {Step::Done, {}, call == Call::Handshake ? 0 : static_cast<std::size_t>(r)};
    const int error = SSL_get_error(ssl, r);
    Attempt result;
    // The wait follows what OpenSSL asks for, not the kind of call: a handshake needs both
    // directions in turn, and a read may have to write first.
    switch (error) {
        case SSL_ERROR_WANT_READ:
            result.step = Step::WantRead;
            break;
        case SSL_ERROR_WANT_WRITE:
            result.step = Step::WantWrite;
            break;
        case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
            result.ec = asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL:
            if (core.ioError != 0) {
                result.ec = {core.ioError, boost::system::system_category()};
            } else {
                result.ec = asio::ssl::error::stream_truncated;  // a FIN with no close_notify
            }
            break;
        default: {
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                result.ec = asio::ssl::error::stream_truncated;
            } else {
                result.ec = code != 0 ? sslError(code) : asio::ssl::error::unspecified_system_error;
            }
        }
    }
    ERR_clear_error();  // the thread's queue is shared by every connection it serves
    return result;
}

// armedFor records which deadline the timer is set for, so repeated waits under one deadline do
// not restart it; max() means that none is armed.
bool armDeadline(const std::shared_ptr<Core>& core) {
    const auto deadline = core->deadline;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        if (core->armedFor != deadline) {
            core->timer.cancel();
            core->armedFor = deadline;
        }
        return true;
    }
    if (deadline <= std::chrono::steady_clock::now()) {
        boost::system::error_code ignored;
        core->socket.close(ignored);
        return false;
    }
    if (core->armedFor == deadline) return true;  // still armed for it
    core->armedFor = deadline;
    core->timer.expires_at(deadline);
    core->timer.async_wait(
        [weak = std::weak_ptr<Core>(core), deadline](boost::system::error_code ec) {
            if (ec) return;  // cancelled or re-armed
            // The handler holds only a weak reference, so a pending timer does not keep the socket
            // and the SSL object alive.
            const auto c = weak.lock();
            if (c == nullptr || c->armedFor != deadline) return;  // re-armed once it had fired
            c->armedFor = std::chrono::steady_clock::time_point::max();
            if (!c->waiting) return;  // the next operation sees the deadline passed
            // Closing the socket aborts the pending wait; this flag lets the operation report a
            // timeout instead of that abort.
            c->timedOut = true;
            boost::system::error_code ignored;
            c->socket.close(ignored);
        });
    return true;
}

}  // namespace tls_detail

TlsStream::TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX& context, std::string early)
    : core_(std::make_shared<tls_detail::Core>(std::move(socket), std::move(early))) {
    boost::system::error_code ec;
    core_->socket.non_blocking(true, ec);
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(core_->socket.native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    BIO_METHOD* method = tls_detail::socketMethod();
    core_->ssl.reset(SSL_new(&context));
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (core_->ssl == nullptr || bio == nullptr || ec) {
        // The BIO has not been handed to the SSL object yet, so it is freed here; BIO_free accepts
        // null.
        BIO_free(bio);
        core_->ssl.reset();  // every operation fails
        ERR_clear_error();
        return;
    }
    BIO_set_data(bio, core_.get());
    SSL_set_bio(core_->ssl.get(), bio, bio);  // the SSL object owns the BIO
    SSL_set_accept_state(core_->ssl.get());
    // Records are read in as large pieces as come (not header, then body); a write may be
    // retried from another address with the same bytes (a gathered copy).
    SSL_set_read_ahead(core_->ssl.get(), 1);
    SSL_set_mode(core_->ssl.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// A pending operation holds its own reference to Core, so closing the socket ends its wait while
// the state it resumes on still exists.
TlsStream::~TlsStream() {
    boost::system::error_code ignored;
    core_->timer.cancel();
    core_->socket.close(ignored);
}

}  // namespace collector
