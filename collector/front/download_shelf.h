// The agent builds the operator puts in a folder (downloads-dir), listed on the front page with
// their size and SHA-256 and served as downloads. The folder is read and each file hashed on a
// thread of the shelf's own, once per size and modification time, never on a request: a page
// shows what the last look at the folder found, and asks for a new look at most every few
// seconds. Only the folder's own regular files with plain names are offered (no subfolder, no
// link, no hidden file), and a download names one of them exactly, so no request reaches a
// path outside the folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_message.h"
#include "job_queue.h"

namespace collector {

struct Download {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex; empty while the file is being hashed
};

struct DownloadShelf {
    std::string folder;  // empty: no downloads
    // How old the listing may be before a page asks for a new look at the folder.
    std::chrono::milliseconds rescanAfter{5000};

    std::mutex mutex;
    std::vector<Download> listed;  // by name
    std::chrono::steady_clock::time_point lookedAt{};
    std::int64_t folderModified = 0;  // at the last look: a file added, removed or renamed
                                      // changes it, and the next page looks again at once
    bool looking = false;  // a look is queued or under way
    struct Hashed {
        std::uint64_t size = 0;
        std::int64_t modified = 0;  // nanoseconds
        std::string sha256;
    };
    std::map<std::string, Hashed> hashes;  // by name, only of files listed

    // Two threads: a long hash on one never holds up the blocks of a download on the other.
    JobQueue<std::function<void()>> jobs{64};
    std::vector<std::thread> threads;

    DownloadShelf() = default;
    DownloadShelf(const DownloadShelf&) = delete;
    DownloadShelf& operator=(const DownloadShelf&) = delete;
    ~DownloadShelf();
};

// The most files offered (the first by name), and the most folder entries read in one look.
inline constexpr std::size_t kMaxDownloads = 100;
inline constexpr std::size_t kMaxFolderEntries = 10000;

// Starts the threads and the first look at the folder (none without a folder).
void startShelf(DownloadShelf& shelf, const std::string& folder);

// What the last look found; asks for a new one when it is older than rescanAfter or the
// folder's entries have changed since.
std::vector<Download> shelfListing(DownloadShelf& shelf);

// Whether name may name a file on the shelf: letters, digits, "." "_" "-" "+", at most 128
// bytes, not starting with ".".
bool plainFileName(std::string_view name);

// Answers a download of name: the file as application/octet-stream with its length; error(404)
// when it is not listed or gone, error(503) when the threads are busy.
void serveShelfFile(DownloadShelf& shelf, const std::string& name,
                    const std::function<HttpResponse(int)>& error, const Responder& respond);

// Lets the queued jobs run, then ends the threads.
void stopShelf(DownloadShelf& shelf);

}  // namespace collector
