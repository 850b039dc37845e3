// Work handed to an I/O thread by threads outside the server: the database writer answering
// a committed batch, the page readers, the password hashing. Gathered in one list, so that a
// batch of replies wakes an I/O thread once instead of once per reply (each wake-up is a
// system call on both sides, and a writer's batch holds up to thousands of replies).
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <mutex>
#include <vector>

namespace collector {

struct ReplyOutbox {
    boost::asio::io_context& io;
    std::mutex mutex;
    std::vector<std::function<void()>> pending;  // waiting for the drain already posted

    explicit ReplyOutbox(boost::asio::io_context& context) : io(context) {}
};

// Runs work on the outbox's I/O thread: queued at once when called on it, else with whatever
// else is waiting in the outbox. The outbox must outlive the io_context's run and whatever may
// still hand work over (the service stops its writer and readers before the server's state goes).
void handOver(ReplyOutbox& outbox, std::function<void()> work);

}  // namespace collector
