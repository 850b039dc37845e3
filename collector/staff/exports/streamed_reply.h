// Replies too large to hold whole (the exports, the bulk CSV downloads), made a block at a time
// by jobs on the page readers. The first block is made before anything is sent, so that a
// failure there still answers with an error status; each next block is made only once the one
// before it has been written to the client, so a slow reader holds one block and no read
// transaction, and a client that goes away stops the reads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "http_message.h"
#include "read_pool.h"
#include "report_export.h"

namespace collector {

// Appends the next block to out; called for one block at a time, never two at once. cancelled
// is set once the client has gone.
using BlockMaker = std::function<BlockOutcome(SqlConnection& db, std::string& out,
                                              const std::atomic<bool>& cancelled)>;

// Answers with head's status and headers and the blocks as its body: whole (with its length)
// when the first block is the last, else chunked. A read that fails or runs past the pool's
// time limit answers 500 or 503 when it is the first (NotFound: 404); later, the body is cut
// short. False when
// the pool's queue is full (the caller answers 503).
bool respondInBlocks(ReadPool& pool, HttpResponse head, BlockMaker make, Responder respond);

}  // namespace collector
