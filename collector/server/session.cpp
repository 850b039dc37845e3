#include "session.h"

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

#include "access_log.h"
#include "response_headers.h"
#include "session_read.h"
#include "session_streamed_reply.h"
#include "session_whole_reply.h"
#include "session_write_queue.h"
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

using session_parts::RequestFacts;

enum class Phase { Handshake, Header, Body, Handling, Writing, Streaming, Idle, Closing, Closed };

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

// One connection from accept to close: the handshake, then requests read one at a time
// (session_read.h), each answered by a whole reply (session_whole_reply.h) or a streamed one
// (session_streamed_reply.h) through the connection's one write queue (session_write_queue.h),
// the wait for the next request, and the close.
template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  public:
    Session(tcp::socket socket, std::shared_ptr<asio::ssl::context> context, ServerState& state,
            IoLane& lane, std::optional<Admission> admission, Peer peer, std::string early)
        : context_(std::move(context)),
          stream_(makeStream(std::move(socket), std::move(early))),
          state_(state),
          lane_(lane),
          admission_(admission),
          peer_(std::move(peer)) {}

    ~Session() override {
        unregisterConnection(state_, this);
        reader_.giveBudget();
        // A connection taken while idle gave its place in the total back when it was taken.
        if (admission_ == Admission::Counted)
            releaseConnection(state_.limits, peer_, idleSince.load() != kReclaimed);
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
            if (p == Phase::Handshake || p == Phase::Idle ||
                (p == Phase::Header && !self->reader_.begun()))
                self->close();
            // A streamed body may run for minutes: it is cut, and the client sees it cut short.
            if (p == Phase::Streaming) {
                self->streamed_.cancel();
                self->close();
            }
        });
    }

    // Takes the handler's reply on an I/O thread and writes it.
    void deliver(HttpResponse response) {
        asio::dispatch(stream_.get_executor(),
                       [self = this->shared_from_this(), response = std::move(response)]() mutable {
                           self->stopAwaiting();
                           self->write(std::move(response));
                       });
    }

    // Takes the next block of a streamed body on an I/O thread and writes it.
    void takeBlock(BodyBlock block) {
        asio::dispatch(stream_.get_executor(),
                       [self = this->shared_from_this(), block = std::move(block)]() mutable {
                           self->stopAwaiting();
                           if (self->closed() || block.failed || self->state_.stopping)
                               return self->streamed_.end(false);
                           self->streamed_.take(std::move(block));
                       });
    }

    // What the parts use of the connection.
    Stream& stream() { return stream_; }
    auto& lowest() { return beast::get_lowest_layer(stream_); }
    std::shared_ptr<Session> shared() { return this->shared_from_this(); }
    ServerState& state() { return state_; }
    std::optional<Admission> admission() const { return admission_; }
    session_parts::RequestReader<Session>& reader() { return reader_; }
    session_parts::WriteQueue<Session>& writeQueue() { return queue_; }
    void armWrite() { lowest().expires_after(state_.times.writeDeadline); }

    // A stop may close the socket while a completed read's handler is still queued; such a
    // handler must not go on to parse what that read brought in.
    bool closed() const { return phase_ == Phase::Closed; }

    void close() {
        phase_ = Phase::Closed;
        beast::error_code ignored;
        lowest().socket().close(ignored);
    }

    // The header section has passed: the body (if any) is read.
    void bodyPhase() { phase_ = Phase::Body; }

    // A request refused before its handler: the reply closes the connection.
    void refuse(int status, std::string text, int retryAfter = 0) {
        reader_.closeAfterReply();
        HttpResponse response = textResponse(status, std::move(text));
        if (retryAfter > 0)
            response.headers.emplace_back("Retry-After", std::to_string(retryAfter));
        write(std::move(response));
    }

    // The request read whole, to its handler.
    void dispatch(HttpRequest request) {
        phase_ = Phase::Handling;
        request.peer = peer_;
        awaitReply();
        collector::dispatch(state_.router, std::move(request),
                            makeResponder(lane_.outbox, this->weak_from_this()));
    }

    // The stream's source is asked for its next block.
    void askBlock(BodySource& source) {
        if (state_.stopping) return streamed_.end(false);
        awaitReply();
        auto ticket = std::make_shared<BlockTicket<Stream>>(lane_.outbox, this->weak_from_this());
        source.next([ticket](BodyBlock block) { ticket->give(std::move(block)); });
    }

    // The write queue has emptied, or a write failed: to the part that queued.
    void written(beast::error_code ec, std::size_t sent) {
        if (phase_ == Phase::Body) return reader_.continued(ec);
        if (phase_ == Phase::Streaming) return streamed_.written(ec, sent);
        whole_.written(ec, sent);
    }

    // A reply is out (or failed): logged, then the next request, or the close.
    void replied(beast::error_code ec, bool keep, int status, std::size_t sent) {
        if (state_.observed) {
            const RequestFacts& facts = reader_.facts();
            printLogLine(logLine({std::chrono::system_clock::now(), peer_.text, facts.method,
                                  facts.path, status, sent,
                                  std::chrono::steady_clock::now() - facts.started,
                                  facts.userAgent}));
        }
        if (ec) return close();
        if (!keep) return linger();
        waitIdle();
    }

  private:
    std::shared_ptr<asio::ssl::context> context_;  // outlives the stream that uses it
    Stream stream_;
    ServerState& state_;
    IoLane& lane_;
    std::optional<Admission> admission_;
    Peer peer_;
    session_parts::RequestReader<Session> reader_{*this};
    session_parts::WriteQueue<Session> queue_{*this};
    session_parts::WholeReply<Session> whole_{*this};
    session_parts::StreamedReply<Session> streamed_{*this};
    std::unique_ptr<std::array<char, 4096>> discard_;  // made only when lingering
    std::size_t lingered_ = 0;
    Phase phase_ = Phase::Header;
    unsigned served_ = 0;
    // Set while a handler has the request (or a source makes a block): the connection's own
    // reference and the work that keeps io.run() from returning before the reply is written.
    // Both are let go on this thread when the reply comes (perhaps from the database writer's
    // thread), so no other thread ever holds the last reference.
    std::shared_ptr<Session> awaiting_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;

    Stream makeStream(tcp::socket socket, std::string early) {
        if constexpr (kTls) {
            return Stream(std::move(socket), *context_->native_handle(), std::move(early));
        } else {
            return Stream(std::move(socket));
        }
    }

    void awaitReply() {
        awaiting_ = this->shared_from_this();
        work_.emplace(asio::make_work_guard(lane_.io));
    }

    void stopAwaiting() {
        work_.reset();
        awaiting_.reset();
    }

    void onHandshake(beast::error_code ec) {
        if (closed()) return;
        if (ec) return close();
        readHeader();
    }

    void readHeader() {
        phase_ = Phase::Header;
        reader_.readHeader();
    }

    // The reply, whole or streamed, with the headers every reply carries.
    void write(HttpResponse reply) {
        // The handler is done with the body once it answers.
        reader_.giveBudget();
        if (phase_ == Phase::Closed) return;
        const RequestFacts& facts = reader_.facts();
        const unsigned version = facts.version;
        // A streamed body without chunked framing (HTTP/1.0) ends where the connection does.
        const bool keep = !facts.closeAfter && !state_.stopping &&
                          ++served_ < kMaxRequestsPerConnection && (!reply.stream || version >= 11);
        // Counted as the reply goes out, so that a scrape after the client has its reply sees it.
        if (state_.observed) countRequest(state_.metrics, facts.route, reply.status);
        const StandardHeaders standard = standardHeaders(reply, kTls);
        if (reply.stream) {
            phase_ = Phase::Streaming;
            return streamed_.start(std::move(reply), standard, version, keep, facts.head);
        }
        phase_ = Phase::Writing;
        whole_.start(std::move(reply), standard, version, keep, facts.head);
    }

    void waitIdle() {
        phase_ = Phase::Idle;
        if (state_.stopping) return linger();
        auto& buffer = reader_.buffer();
        if (buffer.size() > 0) {  // a pipelined request is already here
            lowest().expires_after(state_.times.headerDeadline);
            return readHeader();
        }
        lowest().expires_after(state_.times.idleTimeout);
        if (admission_ == Admission::Counted) markIdle();
        stream_.async_read_some(buffer.prepare(4096), [self = this->shared_from_this()](
                                                          beast::error_code ec, std::size_t n) {
            if (self->closed()) return;
            // Taken for a new connection meanwhile: what came is dropped, as when the close
            // had come first. One that ends anyway is no longer worth taking.
            const bool taken = !self->leaveIdle();
            if (ec || taken) return self->close();
            self->reader_.buffer().commit(n);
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
                     ServerState& state, IoLane& lane, Admission admission, Peer peer,
                     std::string early) {
    std::make_shared<Session<TlsStream>>(std::move(socket), std::move(context), state, lane,
                                         admission, std::move(peer), std::move(early))
        ->begin();
}

void startPlainSession(tcp::socket socket, ServerState& state, IoLane& lane, Admission admission,
                       Peer peer) {
    std::make_shared<Session<PlainStream>>(std::move(socket), nullptr, state, lane, admission,
                                           std::move(peer), std::string())
        ->begin();
}

}  // namespace collector
