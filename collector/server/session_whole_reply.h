// A reply held whole: its header section and, when small, its body in one buffer, so that it is
// one TLS record and one write; a large body in a piece of its own, written from where it is,
// never copied. A reply to HEAD is the GET reply's header section, Content-Length included,
// alone. Included by session.cpp only.
#pragma once

#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <string>

#include "http_message.h"
#include "response_headers.h"
#include "response_wire.h"
#include "session_write_queue.h"

namespace collector::session_parts {

// Owner: the session, which gives its write queue, its deadline for writes (armWrite()) and
// takes replied() once the reply is out.
template <class Owner>
class WholeReply {
  public:
    explicit WholeReply(Owner& owner) : owner_(owner) {}

    void start(HttpResponse reply, const StandardHeaders& standard, unsigned version, bool keep,
               bool head) {
        keep_ = keep;
        status_ = reply.status;
        auto& queue = owner_.writeQueue();
        std::string& wire = queue.add(Frame::Raw, true);
        appendResponseHead(wire, reply, standard, version, keep);
        if (!head) {
            if (reply.body.size() <= kInlineBody)
                wire.append(reply.body);
            else
                queue.add() = std::move(reply.body);
        }
        owner_.armWrite();
        queue.send();
    }

    void written(boost::beast::error_code ec, std::size_t sent) {
        owner_.replied(ec, keep_, status_, sent);
    }

  private:
    // Bodies up to this size are written together with the header section.
    static constexpr std::size_t kInlineBody = 16 * 1024;

    Owner& owner_;
    bool keep_ = false;
    int status_ = 0;
};

}  // namespace collector::session_parts
