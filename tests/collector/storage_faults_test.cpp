// Storage and descriptor faults while the collector runs: the database file deleted or replaced
// under it, a reader that holds the write-ahead log back, a full disk, a low descriptor limit.
// Each fault must show in the replies and /healthz and be logged once, not once per request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "collector_fixture.h"

namespace collector_test {
namespace {

using Clock = std::chrono::steady_clock;

// Neither the rate nor the cap of new school names per client holds a flood from one address.
const std::vector<std::string> kNoRateLimit = {"--submit-burst", "1000000000",
                                               "--new-names-per-client", "0"};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

long long fileBytes(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The Retry-After of the client's last reply, empty when there was none.
std::string retryAfter(Client& client) {
    curl_header* header = nullptr;
    if (curl_easy_header(client.curl, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
        return "";
    return header->value;
}

// Polls until the predicate holds or the limit passes.
template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (holds()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return holds();
}

struct LostFileCase {
    const char* name;
    void (*fault)(const std::string& dbPath);
};

TEST_F(CollectorTest, ADatabaseFileNoLongerAtItsPathStopsIngestWith503) {
    const LostFileCase cases[] = {
        {"deleted", [](const std::string& db) { ASSERT_EQ(unlink(db.c_str()), 0); }},
        // An old copy put back in its place, as a restore from backup would.
        {"replaced",
         [](const std::string& db) {
             std::ifstream in(db, std::ios::binary);
             std::ofstream(db + ".copy", std::ios::binary) << in.rdbuf();
             ASSERT_EQ(rename((db + ".copy").c_str(), db.c_str()), 0);
         }},
    };
    for (const LostFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((dbPath + suffix).c_str());
        CollectorProcess run;
        startInto(run, "127.0.0.1:0", kNoRateLimit);
        Client client(base());
        ASSERT_EQ(client.post("/api/client_submit", reportBody("before")).status, 200);
        ASSERT_EQ(client.request("/healthz").status, 200);
        c.fault(dbPath);
        // Seen without a report arriving, on the writer's idle tick.
        EXPECT_TRUE(eventually([&] { return client.request("/healthz").status == 503; }, 5s));
        const Reply health = client.request("/healthz");
        EXPECT_NE(health.body.find("no longer the file"), std::string::npos) << health.body;
        for (int i = 0; i < 20; ++i) {
            const Reply r = client.post("/api/client_submit", reportBody("after"));
            ASSERT_EQ(r.status, 503) << i << " " << r.body;
            EXPECT_FALSE(retryAfter(client).empty());
        }
        EXPECT_EQ(client.request("/api/ip").status, 200);
        ASSERT_TRUE(stopCollector(run, SIGTERM, 20s).ended);
        const std::string err = readFile(run.stderrPath);
        EXPECT_EQ(count(err, "is no longer the file the collector opened"), 1u) << err;
        // Nothing was acknowledged after the fault, so nothing acknowledged is missing.
        for (const Row& row : readReports(dbPath)) EXPECT_NE(row.columns[2], "after");
    }
}

TEST_F(CollectorTest, TheWriteAheadLogCountsTowardsTheCapAndIsCutBackOnceReadersLetGo) {
    start("127.0.0.1:0", {"--db-max-size", "3MiB", "--submit-burst", "1000000000"});
    Client client(base());
    ASSERT_EQ(client.post("/api/client_submit", reportBody("first")).status, 200);
    // A backup or staff script: a read transaction that pins the log where it is.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM reports;", nullptr, nullptr, nullptr),
        SQLITE_OK);
    const std::string bulk(20 * 1024, 'w');
    long last = 0;
    int stored = 0;
    for (int i = 0; i < 400 && last != 507; ++i) {
        last = client.post("/api/client_submit", reportBody("w" + std::to_string(i), bulk)).status;
        if (last == 200) ++stored;
    }
    const std::string wal = dbPath + "-wal";
    EXPECT_EQ(last, 507) << "stored " << stored << " with a log of " << fileBytes(wal);
    EXPECT_LE(fileBytes(dbPath) + fileBytes(wal), (3LL << 20) + (512LL << 10));
    EXPECT_GT(fileBytes(wal), 1LL << 20);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    // Once the reader is gone the checkpointer copies the log back and cuts it to nothing.
    EXPECT_TRUE(eventually([&] { return fileBytes(wal) == 0; }, 10s)) << fileBytes(wal);
    EXPECT_TRUE(eventually(
        [&] { return client.post("/api/client_submit", reportBody("again")).status == 200; }, 5s));
    const std::string err = stderrText();
    EXPECT_EQ(count(err, "reached its size cap"), 1u) << err;
    EXPECT_EQ(count(err, "below its size cap again"), 1u) << err;
}

// A tmpfs of a few hundred KiB mounted for the test and detached again whatever happens.
struct SmallDisk {
    std::string path;
    bool mounted = false;
    std::string why;
    explicit SmallDisk(std::string where, const char* size) : path(std::move(where)) {
        mkdir(path.c_str(), 0700);
        const std::string options = std::string("size=") + size;
        mounted = mount("netcheck-test", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted) why = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
        rmdir(path.c_str());
    }
};

TEST_F(CollectorTest, AFullDiskAnswers507WithRetryAfterAndSaysSoOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for a full disk needs root";
    SmallDisk disk(dir.path + "/disk", "2m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why;
    // Space that the test frees again once the disk is full.
    const std::string filler = disk.path + "/filler";
    std::ofstream(filler, std::ios::binary) << std::string(256 * 1024, 'f');
    dbPath = disk.path + "/reports.db";
    start("127.0.0.1:0", kNoRateLimit);
    Client client(base());
    const std::string bulk(16 * 1024, 'd');
    long last = 0;
    int stored = 0;
    for (int i = 0; i < 200 && last != 507; ++i) {
        last = client.post("/api/client_submit", reportBody("d" + std::to_string(i), bulk)).status;
        if (last == 200) ++stored;
    }
    ASSERT_EQ(last, 507) << stderrText();
    EXPECT_GE(stored, 5);
    // A checkpoint may cut the log back and free some room: let the checkpointer have its
    // ticks, then take whatever room is left, so the disk stays full whatever it does next.
    std::this_thread::sleep_for(2500ms);
    const std::string rest = disk.path + "/rest";
    const int fd = open(rest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'r');
    for (int i = 0; i < 1024 && write(fd, block.data(), block.size()) > 0; ++i) {
    }
    close(fd);
    for (int i = 0; i < 30; ++i) {
        const Reply r = client.post("/api/client_submit", reportBody("full", bulk));
        EXPECT_EQ(r.status, 507) << r.body;
        EXPECT_NE(r.body.find("no space"), std::string::npos) << r.body;
        EXPECT_FALSE(retryAfter(client).empty());
    }
    EXPECT_EQ(client.request("/healthz").status, 503);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_EQ(unlink(rest.c_str()), 0);
    EXPECT_TRUE(eventually(
        [&] { return client.post("/api/client_submit", reportBody("room")).status == 200; }, 5s));
    EXPECT_EQ(client.request("/healthz").status, 200);
    ASSERT_TRUE(stopCollector(process, SIGTERM, 20s).ended);
    const std::string err = stderrText();
    EXPECT_EQ(count(err, "no space left for database"), 1u) << err;
    EXPECT_EQ(count(err, "has room again"), 1u) << err;
    EXPECT_EQ(count(err, "not stored"), 0u) << err;
    // Every 200 is in the file.
    EXPECT_EQ(static_cast<int>(readReports(dbPath).size()), stored + 1);
}

// Plain TCP connections that never say anything, as a scan or a slow attack leaves them.
struct IdleConnections {
    std::vector<int> sockets;
    IdleConnections(int port, int n) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < n; ++i) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) break;
            sockets.push_back(s);
            if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) break;
        }
    }
    ~IdleConnections() { closeAll(); }
    void closeAll() {
        for (int s : sockets) close(s);
        sockets.clear();
    }
};

TEST_F(CollectorTest, UnderALowDescriptorLimitFreshClientsAreRefusedAtOnceAndItIsLoggedOnce) {
    process.fileLimit = 256;
    start();
    EXPECT_NE(stderrText().find("the descriptor limit of 256 allows"), std::string::npos)
        << stderrText();
    IdleConnections idle(port, 1000);
    ASSERT_EQ(idle.sockets.size(), 1000u);
    std::this_thread::sleep_for(1s);
    // A fresh client is turned away (503, or closed at once while many are being told so)
    // rather than left waiting in the backlog.
    for (int i = 0; i < 3; ++i) {
        Client fresh(base());
        const auto begun = Clock::now();
        const Reply r = fresh.request("/api/ip");
        const auto took = Clock::now() - begun;
        EXPECT_NE(r.status, 200);
        EXPECT_LT(took, 3s) << "waited " << std::chrono::duration<double>(took).count() << " s";
    }
    idle.closeAll();
    EXPECT_TRUE(eventually([&] { return Client(base()).request("/api/ip").status == 200; }, 15s));
    const std::string err = stderrText();
    EXPECT_EQ(count(err, "refusing connections"), 1u) << err;
    EXPECT_EQ(count(err, "below the connection caps again"), 1u) << err;
    EXPECT_EQ(count(err, "cannot accept connections"), 0u) << err;
}

TEST_F(CollectorTest, RefusesToStartWhenTheDescriptorLimitLeavesNoRoomForConnections) {
    process.fileLimit = 100;
    ASSERT_TRUE(startCollector(
        process,
        {"--listen", "127.0.0.1:0", "--cert", certFile(), "--key", keyFile(), "--db", dbPath},
        dir.path));
    const ExitStatus status = waitForExit(process, 10s);
    ASSERT_TRUE(status.ended);
    EXPECT_EQ(status.code, 1);
    EXPECT_NE(stderrText().find("descriptor limit of 100 leaves too few"), std::string::npos)
        << stderrText();
}

}  // namespace
}  // namespace collector_test
