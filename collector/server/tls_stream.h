// A server-side TLS stream that runs OpenSSL straight on the connection's non-blocking socket:
// records go from OpenSSL to the kernel and back with no buffer pair in between, and between
// requests (SSL_MODE_RELEASE_BUFFERS) a connection holds no record buffer at all.
//
// It is an Asio AsyncReadStream and AsyncWriteStream, so Beast's HTTP reads and writes run on
// it, and its own lowest layer with the timeouts of beast::tcp_stream: expires_after sets a
// deadline for the operations that run until it is changed; one that is pending when it passes
// closes the socket and completes with beast::error::timeout. One read or write at a time, on
// the connection's one I/O thread: an SSL object is not for concurrent use.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace collector {

namespace tls_detail {

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// What the stream shares with its timer's handler, which may outlive the stream.
struct Core {
    Core(boost::asio::ip::tcp::socket s, std::string bytes)
        : socket(std::move(s)), timer(socket.get_executor()), early(std::move(bytes)) {}

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    std::unique_ptr<SSL, SslFree> ssl;
    std::string early;  // read before the handshake (after a PROXY header): served first
    std::size_t earlyAt = 0;
    int ioError = 0;  // errno of the socket call that failed last
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point armedFor = std::chrono::steady_clock::time_point::max();
    bool waiting = false;   // an operation waits on the socket
    bool timedOut = false;  // the deadline passed while it waited
};

enum class Call { Handshake, Read, Write, Shutdown };
enum class Step { Done, WantRead, WantWrite };

struct Attempt {
    Step step = Step::Done;
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

// One try of call on data (read into, or written from); never blocks.
Attempt attempt(Core& core, Call call, void* data, std::size_t size);

// Arms the timer for the deadline before a wait; false (and the socket closed) when the
// deadline has passed already.
bool armDeadline(const std::shared_ptr<Core>& core);

// Up to one record's worth of a write gathered from several small buffers, so that a header
// section in pieces still goes out as one record.
constexpr std::size_t kGather = 16 * 1024;

// Sized: completes with the bytes moved (a read or write), else with an error code alone.
template <class Buffers, bool Sized>
struct Operation {
    std::shared_ptr<Core> core;
    Call call;
    Buffers buffers;
    enum { Starting, Waiting, Posted } state = Starting;
    Attempt result;

    template <class Self>
    static void finish(Self& self, boost::system::error_code ec, std::size_t bytes) {
        if constexpr (Sized) {
            self.complete(ec, bytes);
        } else {
            self.complete(ec);
        }
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        if (state == Posted) return finish(self, result.ec, result.bytes);
        if (state == Waiting) {
            core->waiting = false;
            if (core->timedOut) return finish(self, boost::beast::error::timeout, 0);
            if (ec) return finish(self, ec, 0);
        }
        const bool first = state == Starting;
        result = run();
        if (result.step != Step::Done) {
            if (!armDeadline(core)) {
                result = {Step::Done, boost::beast::error::timeout, 0};
            } else {
                state = Waiting;
                core->waiting = true;
                core->timedOut = false;
                const auto wait = result.step == Step::WantRead
                                      ? boost::asio::ip::tcp::socket::wait_read
                                      : boost::asio::ip::tcp::socket::wait_write;
                return core->socket.async_wait(wait, std::move(self));
            }
        }
        // A handler is never called from within the call that started its operation.
        if (first) {
            state = Posted;
            return boost::asio::defer(core->socket.get_executor(), std::move(self));
        }
        finish(self, result.ec, result.bytes);
    }

    Attempt run() {
        if constexpr (std::is_same_v<Buffers, std::nullptr_t>) {
            return attempt(*core, call, nullptr, 0);
        } else if constexpr (boost::asio::is_mutable_buffer_sequence<Buffers>::value) {
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                const boost::asio::mutable_buffer b = *it;
                if (b.size() > 0) return attempt(*core, call, b.data(), b.size());
            }
            return {};
        } else {
            auto it = boost::asio::buffer_sequence_begin(buffers);
            const auto end = boost::asio::buffer_sequence_end(buffers);
            while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
            if (it == end) return {};
            const boost::asio::const_buffer head = *it;
            auto next = it;
            ++next;
            while (next != end && boost::asio::const_buffer(*next).size() == 0) ++next;
            if (head.size() >= kGather || next == end)
                return attempt(*core, call, const_cast<void*>(head.data()), head.size());
            // The same bytes are gathered again on a retry, as OpenSSL wants them.
            std::array<char, kGather> gathered;
            std::size_t size = 0;
            for (; it != end && size < kGather; ++it) {
                const boost::asio::const_buffer b = *it;
                const std::size_t n = std::min(b.size(), kGather - size);
                if (n > 0) std::memcpy(gathered.data() + size, b.data(), n);
                size += n;
            }
            return attempt(*core, call, gathered.data(), size);
        }
    }
};

}  // namespace tls_detail

class TlsStream {
  public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    // Serves the TLS server side on socket with context; early holds bytes already read off the
    // socket, the handshake's first.
    TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX& context, std::string early = {});
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream();

    executor_type get_executor() noexcept { return core_->socket.get_executor(); }
    boost::asio::ip::tcp::socket& socket() noexcept { return core_->socket; }

    // The deadline of the operations from now on (and of one pending that has not waited yet).
    void expires_after(std::chrono::steady_clock::duration after) {
        core_->deadline = std::chrono::steady_clock::now() + after;
    }
    void expires_never() { core_->deadline = std::chrono::steady_clock::time_point::max(); }

    template <class Token>
    auto async_handshake(Token&& token) {
        return start<void(boost::system::error_code)>(tls_detail::Call::Handshake, nullptr,
                                                      std::forward<Token>(token));
    }

    // Sends close_notify; the peer's is not waited for.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start<void(boost::system::error_code)>(tls_detail::Call::Shutdown, nullptr,
                                                      std::forward<Token>(token));
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return start<void(boost::system::error_code, std::size_t)>(tls_detail::Call::Read, buffers,
                                                                   std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return start<void(boost::system::error_code, std::size_t)>(tls_detail::Call::Write, buffers,
                                                                   std::forward<Token>(token));
    }

  private:
    std::shared_ptr<tls_detail::Core> core_;

    template <class Signature, class Buffers, class Token>
    auto start(tls_detail::Call call, const Buffers& buffers, Token&& token) {
        constexpr bool sized = !std::is_same_v<Signature, void(boost::system::error_code)>;
        return boost::asio::async_compose<Token, Signature>(
            tls_detail::Operation<Buffers, sized>{core_, call, buffers, {}, {}}, token,
            core_->socket);
    }
};

}  // namespace collector
