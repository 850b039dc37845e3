/*
 * Offers one folder's files as hashed, streamed downloads, with the slow disk work done on two
 * threads fed by a job queue. A listing request returns what the last look stored and may queue
 * another; that look publishes names and sizes first, then fills in each hash as it is finished. A
 * download must match the stored listing, is opened on the caller's thread, and is then read one
 * block per queued job. The mutex covers the listing, the hashes and the look's state, while the
 * folder path is read without it and so must stay fixed once the threads run.
 */
#include "download_shelf.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace collector {

namespace {

constexpr std::size_t kHashBlock = 1 << 20;
constexpr std::size_t kSendBlock = 256 * 1024;

// Sole owner of a descriptor: a copy would close the same number twice, hence no copying. A
// negative value owns nothing, so a failed open can be wrapped directly.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Whole nanoseconds, so two writes within one second still differ: 2 s and 5 ns gives 2000000005.
std::int64_t modifiedNs(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The folder's file name, opened without following a link; -1 unless it is a regular file.
int openListed(const std::string& folder, const std::string& name, struct stat& st) {
    if (!plainFileName(name)) return -1;
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    const Fd held(dir);
    // O_NONBLOCK keeps the open from waiting on a FIFO for a writer; the fstat below then turns it
    // away. Checking the open descriptor, not the path, means the file tested is the file read.
    // The caller owns the result.
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string hexOf(const unsigned char* bytes, unsigned n) {
    std::string out;
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// The file's SHA-256, or empty when it cannot be read whole or changed while it was read.
std::string hashFile(const std::string& folder, const std::string& name, const struct stat& seen) {
    struct stat st {};
    const Fd file(openListed(folder, name, st));
    // The file may have been replaced since the folder was read; a hash of other content must not
    // be stored under the old size and time.
    if (file.fd < 0 || st.st_size != seen.st_size || modifiedNs(st) != modifiedNs(seen)) return "";
    const std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
    std::vector<char> block(kHashBlock);
    for (;;) {
        const ssize_t n = read(file.fd, block.data(), block.size());
        if (n < 0) return "";
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return "";
    // Checked again after the last read, since a write during hashing would give a digest that
    // matches neither the old nor the new content.
    struct stat after {};
    if (fstat(file.fd, &after) != 0 || modifiedNs(after) != modifiedNs(seen) ||
        after.st_size != seen.st_size)
        return "";
    return hexOf(digest, length);
}

struct Found {
    std::string name;
    struct stat st;
};

// The folder's plain regular files, the first kMaxDownloads by name, reading at most
// kMaxFolderEntries entries.
std::vector<Found> readFolder(const std::string& folder) {
    std::vector<Found> found;
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return found;
    // On success the stream owns the descriptor and closedir closes it; when fdopendir fails it is
    // still ours, so it is closed by hand.
    const std::unique_ptr<DIR, DirClose> d(fdopendir(dir));
    if (!d) {
        close(dir);
        return found;
    }
    std::size_t read = 0;
    // Skipped entries count too, "." and ".." among them, so a folder full of unsuitable names
    // still ends the loop at the limit.
    for (const dirent* e; read < kMaxFolderEntries && (e = readdir(d.get())) != nullptr; ++read) {
        Found f{e->d_name, {}};
        if (!plainFileName(f.name) ||
            fstatat(dirfd(d.get()), e->d_name, &f.st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(f.st.st_mode))
            continue;
        found.push_back(std::move(f));
    }
    // Sorted before the cut, because readdir's order is arbitrary and would otherwise decide which
    // files are offered.
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.name < b.name; });
    if (found.size() > kMaxDownloads) found.resize(kMaxDownloads);
    return found;
}

// One look at the folder: the listing at once with the hashes known, then each new or changed
// file hashed and the listing given its hash.
std::int64_t folderModified(const std::string& folder) {
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 ? modifiedNs(st) : 0;
}

void lookAtFolder(DownloadShelf& shelf) {
    // Taken before the folder is read: an entry added meanwhile leaves an older time here, so the
    // next listing sees a difference and asks again.
    const std::int64_t modified = folderModified(shelf.folder);
    const std::vector<Found> found = readFolder(shelf.folder);
    // Points into found, which must not change until the hashing loop is done.
    std::vector<const Found*> toHash;
    {
        std::lock_guard<std::mutex> lock(shelf.mutex);
        std::map<std::string, DownloadShelf::Hashed> kept;
        shelf.listed.clear();
        for (const Found& f : found) {
            const auto size = static_cast<std::uint64_t>(f.st.st_size);
            const auto known = shelf.hashes.find(f.name);
            std::string sha;
            if (known != shelf.hashes.end() && known->second.size == size &&
                known->second.modified == modifiedNs(f.st)) {
                sha = known->second.sha256;
                kept.emplace(f.name, known->second);
            } else {
                toHash.push_back(&f);
            }
            shelf.listed.push_back({f.name, size, sha});
        }
        // Replacing the map drops the hashes of files that are gone or changed.
        shelf.hashes = std::move(kept);
    }
    // Hashing runs without the lock, so pages can be answered during a long file. A file that
    // fails keeps an empty hash and is tried again at the next look.
    for (const Found* f : toHash) {
        const std::string sha = hashFile(shelf.folder, f->name, f->st);
        if (sha.empty()) continue;
        std::lock_guard<std::mutex> lock(shelf.mutex);
        shelf.hashes[f->name] = {static_cast<std::uint64_t>(f->st.st_size), modifiedNs(f->st), sha};
        for (Download& d : shelf.listed)
            if (d.name == f->name && d.size == static_cast<std::uint64_t>(f->st.st_size))
                d.sha256 = sha;
    }
    // Cleared only here, the looking flag keeps two looks from overlapping. The age counts from
    // the end of hashing, so a slow look is not stale as soon as it finishes.
    std::lock_guard<std::mutex> lock(shelf.mutex);
    shelf.lookedAt = std::chrono::steady_clock::now();
    shelf.folderModified = modified;
    shelf.looking = false;
}

// Queues a look unless one is queued or under way. Called with the shelf's lock held.
void askForLook(DownloadShelf& shelf) {
    if (shelf.looking) return;
    // A refused push leaves the flag false, so a later listing can try again.
    shelf.looking = pushJob(shelf.jobs, std::function<void()>([&shelf] { lookAtFolder(shelf); }));
}

// One download in progress. The length is fixed at opening, so bytes appended later are not sent;
// sent has no lock, so blocks must be asked for one after another.
struct OpenFile {
    Fd file;
    std::uint64_t length;
    std::uint64_t sent = 0;
    OpenFile(int fd, std::uint64_t n) : file(fd), length(n) {}
};

// The next block of the file, read on the shelf's threads.
void nextBlock(DownloadShelf& shelf, const std::shared_ptr<OpenFile>& open,
               const std::function<void(BodyBlock)>& give) {
    const bool queued = pushJob(
        shelf.jobs, std::function<void()>([open, give] {
            BodyBlock block;
            const std::uint64_t left = open->length - open->sent;
            block.data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendBlock)));
            // A short read only moves sent by what arrived, and the next block resumes there. A
            // 600 KiB file read in full goes out as 256, 256 and 88 KiB, the third marked last.
            const ssize_t n = pread(open->file.fd, block.data.data(), block.data.size(),
                                    static_cast<off_t>(open->sent));
            // Cut short (the file shrank, or a read failed): the client sees the body cut.
            if (n <= 0 && !block.data.empty()) return give(BodyBlock{"", false, true});
            block.data.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            open->sent += block.data.size();
            block.last = open->sent == open->length;
            give(std::move(block));
        }),
        true);
    if (!queued) give(BodyBlock{"", false, true});
}

}  // namespace

// With no slash allowed and no leading dot, a name can be neither a path nor "..": "agent-1.2.bin"
// passes, "a/b" and ".x" do not.
bool plainFileName(std::string_view name) {
    if (name.empty() || name.size() > 128 || name[0] == '.') return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '+'))
            return false;
    return true;
}

// The threads' jobs use the shelf by reference, so they must end before its members are destroyed.
DownloadShelf::~DownloadShelf() {
    stopShelf(*this);
}

void startShelf(DownloadShelf& shelf, const std::string& folder) {
    shelf.folder = folder;
    if (folder.empty()) return;
    for (int i = 0; i < 2; ++i)
        shelf.threads.emplace_back([&shelf] {
            for (std::function<void()> job; takeJob(shelf.jobs, job);) job();
        });
    std::lock_guard<std::mutex> lock(shelf.mutex);
    askForLook(shelf);
}

std::vector<Download> shelfListing(DownloadShelf& shelf) {
    if (shelf.folder.empty()) return {};
    // The folder's time misses a file rewritten in place, which the age check catches within
    // rescanAfter. The stat is made before locking, so a slow disk does not hold up others.
    const std::int64_t modified = folderModified(shelf.folder);
    std::lock_guard<std::mutex> lock(shelf.mutex);
    if (modified != shelf.folderModified ||
        std::chrono::steady_clock::now() - shelf.lookedAt >= shelf.rescanAfter)
        askForLook(shelf);
    // The new look has only been queued, so this is still the earlier listing, empty until the
    // first look has stored one.
    return shelf.listed;
}

void serveShelfFile(DownloadShelf& shelf, const std::string& name,
                    const std::function<HttpResponse(int)>& error, const Responder& respond) {
    bool listed = false;
    for (const Download& d : shelfListing(shelf)) listed = listed || d.name == name;
    if (!listed) return respond(error(404));
    // Opened here: a directory lookup and an open, no read.
    struct stat st {};
    const int fd = openListed(shelf.folder, name, st);
    if (fd < 0) return respond(error(404));
    auto open = std::make_shared<OpenFile>(fd, static_cast<std::uint64_t>(st.st_size));
    HttpResponse reply;
    reply.contentType = "application/octet-stream";
    // The name needs no quoting or escaping: openListed has refused anything outside
    // plainFileName's characters.
    reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    reply.streamLength = open->length;
    reply.stream = std::make_shared<BodySource>();
    // Holding open keeps the descriptor until the stream is dropped, even if the file is deleted.
    // The shelf is held by reference and must outlive the reply.
    reply.stream->next = [&shelf, open](std::function<void(BodyBlock)> give) {
        nextBlock(shelf, open, give);
    };
    // An empty file is ended at once, without a trip through the queue.
    if (open->length == 0)
        reply.stream->next = [](std::function<void(BodyBlock)> give) {
            give(BodyBlock{"", true, false});
        };
    respond(std::move(reply));
}

void stopShelf(DownloadShelf& shelf) {
    stopJobs(shelf.jobs, shelf.threads);
}

}  // namespace collector
