// Every byte a connection sends goes through one queue, in the manner of Beast's server-flex
// example: pieces are written in order, one write at a time, and the owner hears once the
// queue has emptied (or a write failed). A whole reply is its header section (with a small
// body) and perhaps its large body; a streamed reply its header section, then a chunk at a
// time and the last chunk; a 100 Continue one piece of its own. Included by session.cpp only.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <cstddef>
#include <string>

namespace collector::session_parts {

// How a piece goes out: as it is, as one chunk of a chunked body, or as the last chunk.
enum class Frame { Raw, Chunk, LastChunk };

// Owner: the session, which gives its stream (stream()), a reference that keeps it alive for
// the write's handler (shared()), whether it has closed (closed()), and takes written().
template <class Owner>
class WriteQueue {
  public:
    explicit WriteQueue(Owner& owner) : owner_(owner) {}

    // The buffer of the next piece, empty, to fill before send(). No reply queues more than
    // kLimit pieces at once. A kept piece's buffer serves the connection's next reply (unless
    // a large one grew it); any other is freed once written, so that a connection between
    // replies, or waiting for a block, holds none.
    std::string& add(Frame frame = Frame::Raw, bool keep = false) {
        const std::size_t slot = (first_ + count_++) % kLimit;
        frames_[slot] = frame;
        kept_[slot] = keep;
        pieces_[slot].clear();
        return pieces_[slot];
    }

    // Starts writing the pieces unless a write is under way; the owner's deadline for writes
    // must be set. Each piece is one write of one buffer (the TLS layer would copy several
    // into one, or stall on a spent first one); a large body is written from where it is.
    void send() {
        if (writing_ || count_ == 0) return;
        writing_ = true;
        const std::size_t slot = first_;
        auto done = [self = owner_.shared()](boost::beast::error_code ec, std::size_t n) {
            self->writeQueue().onWrite(ec, n);
        };
        auto& stream = owner_.stream();
        switch (frames_[slot]) {
            case Frame::Raw:
                return boost::asio::async_write(stream, boost::asio::buffer(pieces_[slot]),
                                                std::move(done));
            case Frame::Chunk:
                return boost::asio::async_write(
                    stream, boost::beast::http::make_chunk(boost::asio::buffer(pieces_[slot])),
                    std::move(done));
            case Frame::LastChunk:
                return boost::asio::async_write(stream, boost::beast::http::make_chunk_last(),
                                                std::move(done));
        }
    }

  private:
    void release(std::size_t slot) {
        if (!kept_[slot] || pieces_[slot].capacity() > kKeptBuffer)
            std::string().swap(pieces_[slot]);
    }

    static constexpr std::size_t kLimit = 3;
    static constexpr std::size_t kKeptBuffer = 32 * 1024;

    Owner& owner_;
    std::array<std::string, kLimit> pieces_;
    std::array<Frame, kLimit> frames_{};
    std::array<bool, kLimit> kept_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    std::size_t sent_ = 0;  // by the writes since the queue last emptied
    bool writing_ = false;

    void onWrite(boost::beast::error_code ec, std::size_t n) {
        writing_ = false;
        sent_ += n;
        release(first_);
        first_ = (first_ + 1) % kLimit;
        --count_;
        // A stop may have closed the socket meanwhile: nothing more goes out.
        if (!ec && !owner_.closed() && count_ > 0) return send();
        for (; count_ > 0; --count_, first_ = (first_ + 1) % kLimit) release(first_);
        // The next reply's first piece, the kept one, lands where the last one's buffer is.
        first_ = 0;
        const std::size_t sent = sent_;
        sent_ = 0;
        owner_.written(ec, sent);
    }
};

}  // namespace collector::session_parts
