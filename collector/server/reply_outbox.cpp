#include "reply_outbox.h"

#include <boost/asio/post.hpp>

namespace collector {

namespace {

void drain(ReplyOutbox& outbox) {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(outbox.mutex);
        work.swap(outbox.pending);
    }
    for (std::function<void()>& w : work) w();
}

}  // namespace

void handOver(ReplyOutbox& outbox, std::function<void()> work) {
    // From an I/O thread a post goes to that thread's own queue and wakes nobody.
    if (outbox.io.get_executor().running_in_this_thread()) {
        boost::asio::post(outbox.io, std::move(work));
        return;
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(outbox.mutex);
        first = outbox.pending.empty();
        outbox.pending.push_back(std::move(work));
    }
    if (first) boost::asio::post(outbox.io, [&outbox] { drain(outbox); });
}

}  // namespace collector
