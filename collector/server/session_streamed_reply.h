// A reply whose body is made a block at a time (http_message.h's BodySource): its header
// section, then each block as a chunk (HTTP/1.0, or a length known beforehand: as it is), and
// the last chunk. The next block is asked for only once the one before it is written, so a
// slow reader holds one block at most; a body cut short closes the connection, since without
// its last chunk (or, unchunked, its close) the client cannot take it for whole. Included by
// session.cpp only.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "http_message.h"
#include "response_headers.h"
#include "response_wire.h"
#include "session_write_queue.h"

namespace collector::session_parts {

// Owner: the session, which gives its write queue, its deadline for writes (armWrite()), asks a
// source for a block (askBlock()) and takes replied() once the body has ended.
template <class Owner>
class StreamedReply {
  public:
    explicit StreamedReply(Owner& owner) : owner_(owner) {}

    // The header section, with reply.body as the first block.
    void start(HttpResponse reply, const StandardHeaders& standard, unsigned version, bool keep,
               bool head) {
        source_ = std::move(reply.stream);
        block_ = std::move(reply.body);
        reply.body.clear();
        // A body whose length is known beforehand goes out under Content-Length, unchunked.
        chunked_ = version >= 11 && !reply.streamLength;
        const BodyFraming framing = reply.streamLength ? BodyFraming::Length
                                    : chunked_         ? BodyFraming::Chunked
                                                       : BodyFraming::UntilClose;
        keep_ = keep;
        head_ = head;
        status_ = reply.status;
        sent_ = 0;
        step_ = Step::Header;
        auto& queue = owner_.writeQueue();
        appendResponseHead(queue.add(Frame::Raw, true), reply, standard, version, keep, framing);
        owner_.armWrite();
        queue.send();
    }

    // A block from the source (on the connection's thread).
    void take(BodyBlock block) {
        block_ = std::move(block.data);
        sendBlock(block.last);
    }

    // Ends the body: complete, or cut short (the source is told to stop).
    void end(bool complete) {
        if (source_ && !complete) *source_->cancelled = true;
        source_.reset();
        std::string().swap(block_);
        const boost::beast::error_code cut = boost::asio::error::operation_aborted;
        owner_.replied(complete ? boost::beast::error_code{} : cut, keep_, status_, sent_);
    }

    // Cuts a body under way short, as a stop does: its source stops making blocks.
    void cancel() {
        if (source_) *source_->cancelled = true;
    }

    void written(boost::beast::error_code ec, std::size_t sent) {
        sent_ += sent;
        if (owner_.closed() || ec) return end(false);
        switch (step_) {
            case Step::Header:
                if (head_) return end(true);
                return sendBlock(false);
            case Step::Block:
                return afterBlock(last_);
            case Step::LastChunk:
                return end(true);
        }
    }

    const std::shared_ptr<BodySource>& source() const { return source_; }

  private:
    enum class Step { Header, Block, LastChunk };

    Owner& owner_;
    std::shared_ptr<BodySource> source_;
    std::string block_;  // the block to write next
    bool chunked_ = true;
    bool keep_ = false;
    bool head_ = false;
    bool last_ = false;
    int status_ = 0;
    std::size_t sent_ = 0;
    Step step_ = Step::Header;

    void sendBlock(bool last) {
        if (block_.empty()) return afterBlock(last);
        step_ = Step::Block;
        last_ = last;
        auto& queue = owner_.writeQueue();
        queue.add(chunked_ ? Frame::Chunk : Frame::Raw) = std::move(block_);
        owner_.armWrite();
        queue.send();
    }

    void afterBlock(bool last) {
        std::string().swap(block_);  // a slow reader holds no block while the next is made
        if (!last) return owner_.askBlock(*source_);
        if (!chunked_) return end(true);
        step_ = Step::LastChunk;
        auto& queue = owner_.writeQueue();
        queue.add(Frame::LastChunk);
        owner_.armWrite();
        queue.send();
    }
};

}  // namespace collector::session_parts
