/*
 * Reads the PROXY header from a balancer's fresh connection and hands the socket on under the
 * client's name. The reader keeps itself alive through the handler of its pending read: begin
 * starts a deadline and the first read, onRead parses what has gathered and reads on, refuses or
 * hands over. Closing the socket ends the pending read, after which the last reference goes and
 * the destructor gives back the count.
 */
#include "proxy_accept.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdio>
#include <memory>

#include "access_log.h"
#include "proxy_protocol.h"

namespace collector {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ProxyHeaderReader : public Connection,
                          public std::enable_shared_from_this<ProxyHeaderReader> {
  public:
    ProxyHeaderReader(tcp::socket socket, Peer balancer, ServerState& state,
                      ProxyAccepted then)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          balancer_(std::move(balancer)),
          state_(state),
          then_(std::move(then)) {}

    ~ProxyHeaderReader() override {
        unregisterConnection(state_, this);
        release();
    }

    void begin() {
        const bool stopping = registerConnection(state_, shared_from_this());
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
            self->timer_.expires_after(kProxyHeaderTimeout);
            // The timer holds only a weak reference, so a waiting deadline does not keep a
            // finished reader alive.
            self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
                auto reader = weak.lock();
                if (!ec && reader) reader->close();
            });
            self->read();
        });
        // The server was already stopping at registration, so the reader closes itself.
        if (stopping) stop();
    }

    void stop() override {
        asio::dispatch(socket_.get_executor(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->close();
        });
    }

  private:
    tcp::socket socket_;
    asio::steady_timer timer_;
    Peer balancer_;
    ServerState& state_;
    ProxyAccepted then_;
    // True while the balancer's admission is still owed back; release clears it, so the destructor
    // cannot give it back twice.
    bool counted_ = true;
    std::array<char, kMaxProxyHeaderBytes> buffer_{};
    std::size_t filled_ = 0;

    void release() {
        if (counted_) releaseConnection(state_.limits, balancer_);
        counted_ = false;
    }

    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
    }

    void read() {
        socket_.async_read_some(
            asio::buffer(buffer_.data() + filled_, buffer_.size() - filled_),
            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                self->onRead(ec, n);
            });
    }

    void onRead(boost::system::error_code ec, std::size_t n) {
        // A read may have completed just before the deadline or a stop closed the socket, hence
        // the second test.
        if (ec || !socket_.is_open()) return close();
        filled_ += n;
        const ProxyHeader header = parseProxyHeader({buffer_.data(), filled_});
        // The whole buffer is parsed afresh after each read. Once it is full, a header still
        // incomplete counts as refused.
        if (header.status == ProxyStatus::NeedMore && filled_ < buffer_.size()) return read();
        if (header.status != ProxyStatus::Done) {
            // Said on stderr: a balancer that sends no header, or a bad one, is set up wrong.
            std::fprintf(stderr,
                         "netcheck-collector: closed a connection from %s, a trusted load "
                         "balancer, without a valid PROXY protocol header (%s)\n",
                         balancer_.text.c_str(),
                         header.reason.empty() ? "none came" : header.reason.c_str());
            std::fflush(stderr);
            return close();
        }
        timer_.cancel();
        Peer client = header.relayed
                          ? makePeer(header.sourceAddress, state_.limits.ipv6PrefixBits)
                          : balancer_;
        // Bytes read past the header belong to the next protocol: with 60 read and a header of 45,
        // the last 15 go along.
        std::string early(buffer_.data() + header.length, filled_ - header.length);
        // Given back before the hand-over, so the socket is not still counted under the balancer
        // when then_ runs.
        release();
        then_(std::move(socket_), std::move(client), std::move(early));
    }
};

}  // namespace

void readProxyHeader(tcp::socket socket, Peer balancer, ServerState& state,
                     ProxyAccepted then) {
    std::make_shared<ProxyHeaderReader>(std::move(socket), std::move(balancer), state,
                                        std::move(then))
        ->begin();
}

}  // namespace collector
