// Reading one request of a connection: its header section under the header deadline, the
// checks a header must pass before any of its body is let in (framing, encoding, size, the
// body budget), a 100 Continue when asked, the body under the body deadline, and the request
// handed to the session as the handlers see it. Included by session.cpp only.
#pragma once

#include <strings.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "access_log.h"
#include "report_check.h"
#include "request_framing.h"
#include "server_state.h"
#include "session.h"
#include "session_write_queue.h"

namespace collector::session_parts {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// What the replies and the access log need of the request being served.
struct RequestFacts {
    std::string method;
    std::string path;
    std::string route = "other";
    std::string userAgent;
    std::chrono::steady_clock::time_point started;
    unsigned version = 11;  // 11 until a header section says otherwise
    bool head = false;      // a HEAD request: the reply's header section goes alone
    bool closeAfter = false;
};

// Owner: the session, which gives its stream, state, admission and write queue, and takes
// bodyPhase() once a header section has passed, refuse(), close() and dispatch() of the
// request read.
template <class Owner>
class RequestReader {
  public:
    explicit RequestReader(Owner& owner) : owner_(owner) {}

    const RequestFacts& facts() const { return facts_; }
    void closeAfterReply() { facts_.closeAfter = true; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

    // Whether a request has begun to arrive (a stop lets it finish).
    bool begun() const { return parser_ && (parser_->got_some() || buffer_.size() > 0); }

    // Reads the next request's header section; the header deadline must be set.
    void readHeader() {
        facts_ = RequestFacts{};
        facts_.started = std::chrono::steady_clock::now();
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(kMaxReportBytes);
        http::async_read_header(owner_.stream(), buffer_, *parser_,
                                [self = owner_.shared()](beast::error_code ec, std::size_t) {
                                    self->reader().onHeader(ec);
                                });
    }

    // The request's bytes budgeted for its body go back: the handler is done with the body
    // once it answers, and a connection that ends gives them back too.
    void giveBudget() {
        if (budgeted_ > 0) giveBodyBytes(owner_.state().bodies, budgeted_);
        budgeted_ = 0;
    }

    // The 100 Continue has gone out (or failed): the body follows.
    void continued(beast::error_code ec) {
        if (owner_.closed()) return;
        if (ec) return owner_.close();
        readBody();
    }

  private:
    using Parser = http::request_parser<http::string_body>;

    Owner& owner_;
    beast::flat_buffer buffer_{kReadBufferBytes};
    std::optional<Parser> parser_;
    RequestFacts facts_;
    std::size_t budgeted_ = 0;  // taken from the state's body budget for this body

    static std::string trimmed(std::string_view text) {
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos) return "";
        const auto last = text.find_last_not_of(" \t");
        return std::string(text.substr(first, last - first + 1));
    }

    static RequestFraming framingOf(const Parser::value_type& request) {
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

    void noteHeader() {
        const auto& request = parser_->get();
        facts_.method = std::string(request.method_string());
        facts_.path = targetPath(request.target());
        facts_.userAgent = std::string(request[http::field::user_agent]);
    }

    void refuseLarge() {
        if (facts_.method == "POST") countRefused(owner_.state().metrics, "too_large");
        owner_.refuse(400, "body over 1 MiB");
    }

    void onHeader(beast::error_code ec) {
        if (owner_.closed()) return;
        if (ec == http::error::header_limit)
            return owner_.refuse(431, "header section over 16 KiB");
        // The parser checks a Content-Length against the body limit as soon as it sees it.
        if (ec == http::error::body_limit) {
            noteHeader();
            return refuseLarge();
        }
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            return owner_.close();
        }
        if (ec && buffer_.size() > 0) return owner_.refuse(400, "bad request");
        if (ec) return owner_.close();
        owner_.bodyPhase();
        noteHeader();
        facts_.version = parser_->get().version();
        facts_.head = parser_->get().method() == http::verb::head;
        facts_.route = routeLabel(owner_.state().router, facts_.path);
        if (headerRefused()) return;
        if (parser_->is_done()) return handOver();
        admitBody();
    }

    // The checks before any of the body is read; true when the request has been refused.
    bool headerRefused() {
        const auto& request = parser_->get();
        const FramingFault fault = framingFault(framingOf(request));
        if (fault.status != 0) {
            owner_.refuse(fault.status, fault.reason);
            return true;
        }
        if (owner_.admission() == Admission::Refused) {
            owner_.refuse(503, "too many connections, try again later", 5);
            return true;
        }
        // The body is stored as sent; nothing is ever inflated.
        const auto encoding = request.find(http::field::content_encoding);
        if (encoding != request.end() &&
            strcasecmp(trimmed(encoding->value()).c_str(), "identity") != 0) {
            if (request.method() == http::verb::post)
                countRefused(owner_.state().metrics, "content_encoding");
            owner_.refuse(415, "Content-Encoding not accepted: send the body unencoded");
            return true;
        }
        const bool large =
            parser_->content_length() && *parser_->content_length() > kMaxReportBytes;
        if (large) refuseLarge();
        return large;
    }

    // Nothing of the body is held beyond the read buffer until the budget lets it in; a
    // chunked body may grow to the limit, so the limit is taken.
    void admitBody() {
        auto& request = parser_->get();
        const std::size_t room =
            parser_->content_length() ? *parser_->content_length() : kMaxReportBytes;
        if (!takeBodyBytes(owner_.state().bodies, room + kReportCheckPadding)) {
            if (request.method() == http::verb::post)
                countRefused(owner_.state().metrics, "body_budget");
            return owner_.refuse(503, "too many requests arriving at once, try again later", 2);
        }
        budgeted_ = room + kReportCheckPadding;
        // Room for the report check to read the body where it lands (never copied after).
        if (parser_->content_length())
            request.body().reserve(*parser_->content_length() + kReportCheckPadding);
        owner_.lowest().expires_after(owner_.state().times.bodyDeadline);
        const auto expect = request.find(http::field::expect);
        if (expect != request.end() &&
            strcasecmp(trimmed(expect->value()).c_str(), "100-continue") == 0) {
            owner_.writeQueue().add() = request.version() >= 11 ? "HTTP/1.1 100 Continue\r\n\r\n"
                                                                 : "HTTP/1.0 100 Continue\r\n\r\n";
            return owner_.writeQueue().send();
        }
        readBody();
    }

    void readBody() {
        http::async_read(owner_.stream(), buffer_, *parser_,
                         [self = owner_.shared()](beast::error_code ec, std::size_t) {
                             self->reader().onBody(ec);
                         });
    }

    void onBody(beast::error_code ec) {
        if (owner_.closed()) return;
        if (ec == http::error::body_limit) return refuseLarge();
        // A chunk the parser cannot read: the body's end is unknown, so the reply closes.
        if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
            ec != http::error::partial_message && ec != http::error::end_of_stream) {
            return owner_.refuse(400, "malformed chunked body");
        }
        if (ec) return owner_.close();
        handOver();
    }

    // The request as the handlers see it, to the session.
    void handOver() {
        auto& message = parser_->get();
        if (!message.keep_alive()) facts_.closeAfter = true;
        HttpRequest request;
        request.method = facts_.method;
        request.target = std::string(message.target());
        request.path = facts_.path;
        request.headers.reserve(
            static_cast<std::size_t>(std::distance(message.begin(), message.end())));
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        request.body = std::move(message.body());
        owner_.dispatch(std::move(request));
    }
};

}  // namespace collector::session_parts
