/*
 * Sends a reply whose body is made block by block on the read pool. respondInBlocks makes the
 * first block before anything is sent, while a failure can still choose the status code. If more
 * is to come, the reply carries a BodySource whose next makes one further block per call. All
 * calls share one BlockMaker that keeps its own place, so next must wait until the previous block
 * has been given.
 */
#include "streamed_reply.h"

namespace collector {

namespace {

// pool is held by reference and must outlive every stream that may still ask for a block.
struct Blocks {
    ReadPool& pool;
    BlockMaker make;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

HttpResponse tooSlow() {
    HttpResponse r = textResponse(503, "the query took too long, try again later");
    r.headers.emplace_back("Retry-After", "60");
    return r;
}

HttpResponse unavailable() {
    HttpResponse r = textResponse(503, "the database is unavailable, try again later");
    r.headers.emplace_back("Retry-After", std::to_string(kUnavailableRetrySeconds));
    return r;
}

// The next block on a reader, handed to give.
void nextBlock(const std::shared_ptr<Blocks>& blocks, std::function<void(BodyBlock)> give) {
    auto job = [blocks, give](SqlConnection* db) {
        BodyBlock block;
        // A cancelled stream gets a failed block without a query being run.
        if (db == nullptr || *blocks->cancelled) {
            block.failed = true;
        } else {
            const BlockOutcome outcome = blocks->make(*db, block.data, *blocks->cancelled);
            // The status has already been sent, so even NotFound can only mark the body as failed.
            block.failed = outcome == BlockOutcome::Failed || outcome == BlockOutcome::NotFound ||
                           readTimedOut();
            block.last = outcome == BlockOutcome::Done;
        }
        give(std::move(block));
    };
    // A body already begun is not refused for a full queue: each stream has at most this one
    // job queued, so the streams bound what passes the queue's cap.
    if (!runReadFollowUp(blocks->pool, std::move(job))) give(BodyBlock{"", false, true});
}

}  // namespace

bool respondInBlocks(ReadPool& pool, HttpResponse head, BlockMaker make, Responder respond) {
    auto source = std::make_shared<BodySource>();
    // Takes the source's cancelled flag, not the source itself: source->next holds blocks, and a
    // pointer back would form a cycle that is never freed.
    auto blocks = std::make_shared<Blocks>(Blocks{pool, std::move(make), source->cancelled});
    source->next = [blocks](std::function<void(BodyBlock)> give) {
        nextBlock(blocks, std::move(give));
    };
    auto shared = std::make_shared<Responder>(std::move(respond));
    auto reply = std::make_shared<HttpResponse>(std::move(head));
    return runRead(pool, [blocks, source, shared, reply](SqlConnection* db) mutable {
        if (db == nullptr) {
            (*shared)(readDatabaseUnavailable() ? unavailable()
                                                : textResponse(500, "the database cannot be read"));
            return;
        }
        std::string first;
        const BlockOutcome outcome = blocks->make(*db, first, *blocks->cancelled);
        // Asked before the outcome is looked at, because an interrupted read also comes back as
        // Failed and would be answered 500 instead of 503 with a time to retry.
        if (readTimedOut()) return (*shared)(tooSlow());
        if (readDatabaseUnavailable()) return (*shared)(unavailable());
        if (outcome == BlockOutcome::NotFound) return (*shared)(textResponse(404, "not found"));
        if (outcome == BlockOutcome::Failed)
            return (*shared)(textResponse(500, "the database cannot be read"));
        reply->body = std::move(first);
        // Without a stream, the first block is the whole body.
        if (outcome == BlockOutcome::More) reply->stream = std::move(source);
        (*shared)(std::move(*reply));
    });
}

}  // namespace collector
