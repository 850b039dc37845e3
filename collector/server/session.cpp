#include "session.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <type_traits>

#include "report_check.h"
#include "access_log.h"
#include "request_framing.h"
#include "response_headers.h"
#include "response_wire.h"
#include "tls_stream.h"

namespace collector {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;

// After a reply that closes the connection, unread request bytes are read and dropped for a
// moment before closing, so that the kernel does not answer them with a reset that would
// destroy the reply in flight.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

// Bodies up to this size are written together with the header section; the connection keeps
// its reply buffer between requests unless a reply grew it past kKeptWireBuffer.
constexpr std::size_t kInlineBody = 16 * 1024;
constexpr std::size_t kKeptWireBuffer = 32 * 1024;

enum class Phase { Handshake, Header, Body, Handling, Writing, Streaming, Idle, Closing, Closed };

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

RequestFraming framingOf(const http::request<http::string_body>& request) {
    RequestFraming framing;
    framing.version = request.version();
    for (const auto& field : request) {
        if (field.name() == http::field::host) framing.hosts.push_back(field.value());
        if (field.name() == http::field::transfer_encoding)
            framing.transferCodings.push_back(field.value());
        if (field.name() == http::field::content_length) framing.contentLength = true;
    }
    return framing;
}

template <class Stream>
class Session;

// What a handler holds to answer: the io_context and a weak reference, never the connection
// itself, so that a thread outside the server (the writer, the page readers) can never end up
// destroying a connection. A reply is posted to the connection's I/O thread, where the
// connection is found again. A ticket dropped without a reply answers 500, so the connection
// (which waits for its reply and keeps its I/O thread running meanwhile) is never left waiting.
template <class Stream>
struct ReplyTicket {
    ReplyOutbox& outbox;
    std::weak_ptr<Session<Stream>> session;
    std::atomic<bool> answered{false};

    ReplyTicket(ReplyOutbox& out, std::weak_ptr<Session<Stream>> s)
        : outbox(out), session(std::move(s)) {}
    ReplyTicket(const ReplyTicket&) = delete;
    ReplyTicket& operator=(const ReplyTicket&) = delete;
    ~ReplyTicket() { send(textResponse(500, "internal error")); }

    // Only the first reply counts.
    void send(HttpResponse response) {
        if (answered.exchange(true)) return;
        handOver(outbox, [weak = session, response = std::move(response)]() mutable {
            if (auto self = weak.lock()) self->deliver(std::move(response));
        });
    }
};

template <class Stream>
Responder makeResponder(ReplyOutbox& outbox, std::weak_ptr<Session<Stream>> session) {
    auto ticket = std::make_shared<ReplyTicket<Stream>>(outbox, std::move(session));
    return [ticket](HttpResponse response) { ticket->send(std::move(response)); };
}

// The same for each block of a streamed body: a block is taken on an I/O thread, and a source
// that drops its ticket without a block ends the body as failed.
template <class Stream>
struct BlockTicket {
    ReplyOutbox& outbox;
    std::weak_ptr<Session<Stream>> session;
    std::atomic<bool> given{false};

    BlockTicket(ReplyOutbox& out, std::weak_ptr<Session<Stream>> s)
        : outbox(out), session(std::move(s)) {}
    BlockTicket(const BlockTicket&) = delete;
    BlockTicket& operator=(const BlockTicket&) = delete;
    ~BlockTicket() { give(BodyBlock{"", false, true}); }

    void give(BodyBlock block) {
        if (given.exchange(true)) return;
        handOver(outbox, [weak = session, block = std::move(block)]() mutable {
            if (auto self = weak.lock()) self->takeBlock(std::move(block));
        });
    }
};

template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  public:
    Session(tcp::socket socket, std::shared_ptr<asio::ssl::context> context, ServerState& state,
            IoLane& lane, std::optional<Admission> admission, Relayed relayed = {})
        : context_(std::move(context)),
          stream_(makeStream(std::move(socket), std::move(relayed.early))),
          state_(state),
          lane_(lane),
          admission_(admission),
          address_(std::move(relayed.clientAddress)) {
        beast::error_code ec;
        const auto remote = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        if (address_.empty()) address_ = ec ? "" : remote.address().to_string();
        peer_ = peerText(address_);
    }

    ~Session() override {
        unregisterConnection(state_, this);
        giveBudget();
        // A connection taken while idle gave its place in the total back when it was taken.
        if (admission_ == Admission::Counted)
            releaseConnection(state_.limits, address_, idleSince.load() != kReclaimed);
        if (admission_ == Admission::Refused) {
            std::lock_guard<std::mutex> lock(state_.mutex);
            --state_.refusing;
        }
    }

    void begin() {
        const bool stopping = registerConnection(state_, this->shared_from_this());
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            self->lowest().expires_after(self->state_.times.headerDeadline);
            if constexpr (kTls) {
                self->phase_ = Phase::Handshake;
                // Bytes read with a PROXY header are the handshake's first: the stream has them.
                self->stream_.async_handshake(
                    [self](beast::error_code ec) { self->onHandshake(ec); });
            } else {
                self->readHeader();
            }
        });
        // A connection accepted while the server began to stop may have missed the stop's
        // round of the registry; it stops itself.
        if (stopping) stop();
    }

    void stop() override {
        asio::dispatch(stream_.get_executor(), [weak = this->weak_from_this()] {
            auto self = weak.lock();
            if (self == nullptr) return;
            // A connection that has not sent a whole header section has no request in flight.
            // One whose request has begun to arrive finishes it (within the header deadline).
            const Phase p = self->phase_;
            const bool begun = p == Phase::Header && self->parser_ &&
                               (self->parser_->got_some() || self->buffer_.size() > 0);
            if (p == Phase::Handshake || p == Phase::Idle || (p == Phase::Header && !begun))
                self->close();
            // A streamed body may run for minutes: it is cut, and the client sees it cut short.
            if (p == Phase::Streaming) {
                if (self->source_) *self->source_->cancelled = true;
                self->close();
            }
        });
    }

  private:
    std::shared_ptr<asio::ssl::context> context_;  // outlives the stream that uses it
    Stream stream_;
    ServerState& state_;
    IoLane& lane_;
    std::optional<Admission> admission_;
    std::string address_;
    std::string peer_;
    beast::flat_buffer buffer_{kReadBufferBytes};
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::empty_body> continue_;
    std::string wire_;  // the reply being written: its header section, and a small body
    std::string body_;  // a large body, written after wire_
    std::unique_ptr<std::array<char, 4096>> discard_;  // made only when lingering
    std::size_t lingered_ = 0;
    Phase phase_ = Phase::Header;
    unsigned served_ = 0;
    std::size_t budgeted_ = 0;  // taken from state_.bodies for the request's body
    bool closeAfter_ = false;
    std::string method_;
    std::string path_;
    std::string route_;
    // Set while a handler has the request: the connection's own reference and the work that
    // keeps io.run() from returning before the reply is written.
    std::shared_ptr<Session> awaiting_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::string userAgent_;
    std::chrono::steady_clock::time_point started_;
    // A streamed body: where its blocks come from, the block being written, and the reply's
    // framing and sizes for the end.
    std::shared_ptr<BodySource> source_;
    http::response<http::string_body> response_;  // a streamed reply's header section
    std::optional<http::response_serializer<http::string_body>> serializer_;
    std::string block_;
    bool chunked_ = true;
    bool streamKeep_ = false;
    int streamStatus_ = 0;
    std::size_t streamed_ = 0;

    Stream makeStream(tcp::socket socket, std::string early) {
        if constexpr (kTls) {
            return Stream(std::move(socket), *context_->native_handle(), std::move(early));
        } else {
            return Stream(std::move(socket));
        }
    }

    // The stream's timeouts and its socket.
    auto& lowest() { return beast::get_lowest_layer(stream_); }

    // A stop may close the socket while a completed read's handler is still queued; such a
    // handler must not go on to parse what that read brought in.
    bool closed() const { return phase_ == Phase::Closed; }

    void onHandshake(beast::error_code ec) {
        if (closed()) return;
        if (ec) return close();
        readHeader();
    }

    void readHeader() {
        phase_ = Phase::Header;
        method_.clear();
        path_.clear();
        userAgent_.clear();
        started_ = std::chrono::steady_clock::now();
        route_ = "other";
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(kMaxReportBytes);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (closed()) return;
        if (ec == http::error::header_limit) return refuse(431, "header section over 16 KiB");
        // The parser checks a Content-Length against the body limit as soon as it sees it.
        if (ec == http::error::body_limit) {
            method_ = std::string(parser_->get().method_string());
            path_ = targetPath(parser_->get().target());
            userAgent_ = std::string(parser_->get()[http::field::user_agent]);
            if (method_ == "POST") countRefused(state_.metrics, "too_large");
            return refuse(400, "body over 1 MiB");
        }
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            return close();
        }
        if (ec && phase_ == Phase::Header && buffer_.size() > 0) return refuse(400, "bad request");
        if (ec) return close();
        phase_ = Phase::Body;
        const auto& request = parser_->get();
        method_ = std::string(request.method_string());
        path_ = targetPath(request.target());
        userAgent_ = std::string(request[http::field::user_agent]);
        route_ = routeLabel(state_.router, path_);
        const FramingFault fault = framingFault(framingOf(request));
        if (fault.status != 0) return refuse(fault.status, fault.reason);
        if (admission_ == Admission::Refused) {
            return refuse(503, "too many connections, try again later", 5);
        }
        const bool post = request.method() == http::verb::post;
        // The body is stored as sent; nothing is ever inflated.
        const auto encoding = request.find(http::field::content_encoding);
        if (encoding != request.end() &&
            strcasecmp(trimmed(encoding->value()).c_str(), "identity") != 0) {
            if (post) countRefused(state_.metrics, "content_encoding");
            return refuse(415, "Content-Encoding not accepted: send the body unencoded");
        }
        if (parser_->content_length() && *parser_->content_length() > kMaxReportBytes) {
            if (post) countRefused(state_.metrics, "too_large");
            return refuse(400, "body over 1 MiB");
        }
        if (parser_->is_done()) return handle();
        // Nothing of the body is held beyond the read buffer until the budget lets it in; a
        // chunked body may grow to the limit, so the limit is taken.
        const std::size_t room =
            parser_->content_length() ? *parser_->content_length() : kMaxReportBytes;
        if (!takeBodyBytes(state_.bodies, room + kReportCheckPadding)) {
            if (post) countRefused(state_.metrics, "body_budget");
            return refuse(503, "too many requests arriving at once, try again later", 2);
        }
        budgeted_ = room + kReportCheckPadding;
        // Room for the report check to read the body where it lands (never copied after).
        if (parser_->content_length())
            parser_->get().body().reserve(*parser_->content_length() + kReportCheckPadding);
        lowest().expires_after(state_.times.bodyDeadline);
        const auto expect = request.find(http::field::expect);
        if (expect != request.end() &&
            strcasecmp(trimmed(expect->value()).c_str(), "100-continue") == 0) {
            continue_ =
                http::response<http::empty_body>(http::status::continue_, request.version());
            http::async_write(stream_, continue_,
                              [self = this->shared_from_this()](beast::error_code e, std::size_t) {
                                  if (self->closed()) return;
                                  if (e) return self->close();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onBody(ec);
                         });
    }

    void onBody(beast::error_code ec) {
        if (closed()) return;
        if (ec == http::error::body_limit) {
            if (method_ == "POST") countRefused(state_.metrics, "too_large");
            return refuse(400, "body over 1 MiB");
        }
        // A chunk the parser cannot read: the body's end is unknown, so the reply closes.
        if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
            ec != http::error::partial_message && ec != http::error::end_of_stream) {
            return refuse(400, "malformed chunked body");
        }
        if (ec) return close();
        handle();
    }

    void handle() {
        phase_ = Phase::Handling;
        auto& message = parser_->get();
        if (!message.keep_alive()) closeAfter_ = true;
        HttpRequest request;
        request.method = method_;
        request.target = std::string(message.target());
        request.path = path_;
        request.headers.reserve(
            static_cast<std::size_t>(std::distance(message.begin(), message.end())));
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        }
        request.body = std::move(message.body());
        request.peer = peer_;
        // Until the reply comes (perhaps from the database writer's thread), the connection
        // keeps itself and its I/O thread alive; both are let go on that thread when the reply
        // is written, so no other thread ever holds the last reference.
        awaiting_ = this->shared_from_this();
        work_.emplace(asio::make_work_guard(lane_.io));
        dispatch(state_.router, std::move(request),
                 makeResponder(lane_.outbox, this->weak_from_this()));
    }

  public:
    // Takes the handler's reply on an I/O thread and writes it.
    void deliver(HttpResponse response) {
        asio::dispatch(stream_.get_executor(),
                       [self = this->shared_from_this(), response = std::move(response)]() mutable {
                           self->work_.reset();
                           self->awaiting_.reset();
                           self->write(std::move(response));
                       });
    }

    // Takes the next block of a streamed body on an I/O thread and writes it.
    void takeBlock(BodyBlock block) {
        asio::dispatch(stream_.get_executor(),
                       [self = this->shared_from_this(), block = std::move(block)]() mutable {
                           self->work_.reset();
                           self->awaiting_.reset();
                           if (self->closed() || block.failed || self->state_.stopping)
                               return self->endStream(false);
                           self->block_ = std::move(block.data);
                           self->sendBlock(block.last);
                       });
    }

  private:
    void giveBudget() {
        if (budgeted_ > 0) giveBodyBytes(state_.bodies, budgeted_);
        budgeted_ = 0;
    }

    void refuse(int status, std::string text, int retryAfter = 0) {
        closeAfter_ = true;
        HttpResponse response = textResponse(status, std::move(text));
        if (retryAfter > 0)
            response.headers.emplace_back("Retry-After", std::to_string(retryAfter));
        write(std::move(response));
    }

    void write(HttpResponse reply) {
        // The handler is done with the body once it answers.
        giveBudget();
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Writing;
        const bool headerDone = parser_ && parser_->is_header_done();
        const unsigned version = headerDone ? parser_->get().version() : 11;
        // A streamed body without chunked framing (HTTP/1.0) ends where the connection does.
        const bool keep = !closeAfter_ && !state_.stopping &&
                          ++served_ < kMaxRequestsPerConnection && (!reply.stream || version >= 11);
        if (reply.stream) {
            if (state_.observed) countRequest(state_.metrics, route_, reply.status);
            response_ =
                http::response<http::string_body>(static_cast<http::status>(reply.status), version);
            response_.set(http::field::content_type, reply.contentType);
            for (const auto& [name, value] : reply.headers) response_.set(name, value);
            for (const auto& [name, value] : standardHeaders(reply, kTls))
                response_.set(name, value);
            response_.body() = std::move(reply.body);
            response_.keep_alive(keep);
            if (reply.streamLength)
                response_.content_length(*reply.streamLength);
            else
                response_.chunked(version >= 11);
            lowest().expires_after(state_.times.writeDeadline);
            return writeStreamHeader(std::move(reply.stream), keep, reply.status);
        }
        wire_.clear();
        appendResponseHead(wire_, reply, standardHeaders(reply, kTls), version, keep);
        // A reply to HEAD is the GET reply's header section, Content-Length included, alone.
        // A small body goes in the same buffer, so that the reply is one TLS record and one
        // write; a large one is written from where it is, never copied.
        if (!(headerDone && parser_->get().method() == http::verb::head)) {
            if (reply.body.size() <= kInlineBody) {
                wire_.append(reply.body);
            } else {
                body_ = std::move(reply.body);
            }
        }
        // Counted as the reply goes out, so that a scrape after the client has its reply sees it.
        if (state_.observed) countRequest(state_.metrics, route_, reply.status);
        lowest().expires_after(state_.times.writeDeadline);
        auto done = [self = this->shared_from_this(), keep, status = reply.status](
                        beast::error_code ec, std::size_t sent) {
            self->onWrite(ec, keep, status, sent);
        };
        if (body_.empty()) return asio::async_write(stream_, asio::buffer(wire_), std::move(done));
        // A large body follows the header section in a write of its own: each write is one
        // buffer (the TLS layer would copy several into one, or stall on a spent first one).
        asio::async_write(stream_, asio::buffer(wire_),
                          [self = this->shared_from_this(), done = std::move(done)](
                              beast::error_code ec, std::size_t head) mutable {
                              if (ec || self->closed()) return done(ec, head);
                              asio::async_write(self->stream_, asio::buffer(self->body_),
                                                [head, done = std::move(done)](
                                                    beast::error_code e, std::size_t n) mutable {
                                                    done(e, head + n);
                                                });
                          });
    }

    void onWrite(beast::error_code ec, bool keep, int status, std::size_t sent) {
        std::string().swap(body_);
        // The buffer is kept for the connection's next reply, unless a large one grew it.
        if (wire_.capacity() > kKeptWireBuffer) std::string().swap(wire_);
        if (state_.observed) {
            printLogLine(logLine({std::chrono::system_clock::now(), peer_, method_, path_, status,
                                  sent, std::chrono::steady_clock::now() - started_, userAgent_}));
        }
        if (ec) return close();
        if (!keep) return linger();
        waitIdle();
    }

    // A streamed reply: its header section, then the first block (response_'s body) and each
    // next one once the last is written.
    void writeStreamHeader(std::shared_ptr<BodySource> source, bool keep, int status) {
        phase_ = Phase::Streaming;
        source_ = std::move(source);
        block_ = std::move(response_.body());
        response_.body().clear();
        chunked_ = response_.chunked();
        streamKeep_ = keep;
        streamStatus_ = status;
        streamed_ = 0;
        const bool head =
            parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
        serializer_.emplace(response_);
        http::async_write_header(
            stream_, *serializer_,
            [self = this->shared_from_this(), head](beast::error_code ec, std::size_t n) {
                self->streamed_ += n;
                if (self->closed() || ec) return self->endStream(false);
                if (head) return self->endStream(true);
                self->sendBlock(false);
            });
    }

    void sendBlock(bool last) {
        if (block_.empty()) return afterBlock(last);
        lowest().expires_after(state_.times.writeDeadline);
        auto written = [self = this->shared_from_this(), last](beast::error_code ec,
                                                               std::size_t n) {
            self->streamed_ += n;
            if (self->closed() || ec) return self->endStream(false);
            self->afterBlock(last);
        };
        if (chunked_)
            asio::async_write(stream_, http::make_chunk(asio::buffer(block_)), std::move(written));
        else
            asio::async_write(stream_, asio::buffer(block_), std::move(written));
    }

    void afterBlock(bool last) {
        std::string().swap(block_);  // a slow reader holds no block while the next is made
        if (!last) return askBlock();
        if (!chunked_) return endStream(true);
        lowest().expires_after(state_.times.writeDeadline);
        asio::async_write(stream_, http::make_chunk_last(),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->streamed_ += n;
                              self->endStream(!self->closed() && !ec);
                          });
    }

    // As while a handler has the request, the connection keeps itself and its I/O thread
    // alive until the block comes.
    void askBlock() {
        if (state_.stopping) return endStream(false);
        awaiting_ = this->shared_from_this();
        work_.emplace(asio::make_work_guard(lane_.io));
        auto ticket = std::make_shared<BlockTicket<Stream>>(lane_.outbox, this->weak_from_this());
        source_->next([ticket](BodyBlock block) { ticket->give(std::move(block)); });
    }

    // A body cut short closes the connection: without its last chunk (or, unchunked, its
    // length) the client cannot take it for whole.
    void endStream(bool complete) {
        if (source_ && !complete) *source_->cancelled = true;
        source_.reset();
        serializer_.reset();
        std::string().swap(block_);
        const beast::error_code cut = asio::error::operation_aborted;
        onWrite(complete ? beast::error_code{} : cut, streamKeep_, streamStatus_, streamed_);
    }

    void waitIdle() {
        phase_ = Phase::Idle;
        if (state_.stopping) return linger();
        if (buffer_.size() > 0) {  // a pipelined request is already here
            lowest().expires_after(state_.times.headerDeadline);
            return readHeader();
        }
        lowest().expires_after(state_.times.idleTimeout);
        if (admission_ == Admission::Counted) markIdle();
        stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                           beast::error_code ec, std::size_t n) {
            if (self->closed()) return;
            // Taken for a new connection meanwhile: what came is dropped, as when the close
            // had come first. One that ends anyway is no longer worth taking.
            const bool taken = !self->leaveIdle();
            if (ec || taken) return self->close();
            self->buffer_.commit(n);
            // The next request has begun: its header section gets the same deadline as the
            // first one's.
            self->lowest().expires_after(self->state_.times.headerDeadline);
            self->readHeader();
        });
    }

    void markIdle() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        idleSince.store(std::max<std::int64_t>(now, 1));
    }

    // False when the connection was taken while idle.
    bool leaveIdle() {
        std::int64_t since = idleSince.load();
        if (since == kReclaimed) return false;
        // Fails only when reclaimIdle took it in between.
        return since == 0 || idleSince.compare_exchange_strong(since, 0);
    }

    void linger() {
        phase_ = Phase::Closing;
        lowest().expires_after(kLingerTime);
        if constexpr (kTls) {
            // close_notify first, so that the client knows the reply is whole.
            return stream_.async_shutdown([self = this->shared_from_this()](beast::error_code ec) {
                if (self->closed()) return;
                if (ec) return self->close();
                self->shutSending();
            });
        }
        shutSending();
    }

    void shutSending() {
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        drain();
    }

    void drain() {
        if (!discard_) discard_ = std::make_unique<std::array<char, 4096>>();
        stream_.async_read_some(asio::buffer(*discard_), [self = this->shared_from_this()](
                                                             beast::error_code ec, std::size_t n) {
            self->lingered_ += n;
            if (self->closed()) return;
            if (ec || self->lingered_ > kLingerBytes) return self->close();
            self->drain();
        });
    }

    void close() {
        phase_ = Phase::Closed;
        beast::error_code ignored;
        lowest().socket().close(ignored);
    }
};

}  // namespace

bool registerConnection(ServerState& state, const std::shared_ptr<Connection>& connection) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.open.emplace(connection.get(), connection);
    state.peakOpen = std::max(state.peakOpen, state.open.size());
    return state.stopping;
}

void unregisterConnection(ServerState& state, Connection* connection) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.open.erase(connection);
}

void stopConnections(ServerState& state) {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (const auto& [raw, weak] : state.open) {
            if (auto strong = weak.lock()) connections.push_back(std::move(strong));
        }
    }
    for (const auto& connection : connections) connection->stop();
}

bool reclaimIdle(ServerState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    // A few tries: the one found may leave its idleness before it is taken.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Connection* oldest = nullptr;
        std::int64_t since = 0;
        // The registry holds raw pointers safely under the mutex: a connection's destructor
        // takes it out first.
        for (const auto& entry : state.open) {
            const std::int64_t idle = entry.first->idleSince.load();
            if (idle > 0 && (oldest == nullptr || idle < since)) {
                oldest = entry.first;
                since = idle;
            }
        }
        if (oldest == nullptr) return false;
        if (!oldest->idleSince.compare_exchange_strong(since, kReclaimed)) continue;
        releaseSlot(state.limits);
        oldest->stop();
        return true;
    }
    return false;
}

void startTlsSession(tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                     ServerState& state, IoLane& lane, Admission admission, Relayed relayed) {
    std::make_shared<Session<TlsStream>>(std::move(socket), std::move(context), state, lane,
                                         admission, std::move(relayed))
        ->begin();
}

void startPlainSession(tcp::socket socket, ServerState& state, IoLane& lane, Admission admission) {
    std::make_shared<Session<PlainStream>>(std::move(socket), nullptr, state, lane, admission)
        ->begin();
}

}  // namespace collector
