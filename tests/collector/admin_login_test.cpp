// Staff login against the real collector on loopback, on both stores: guesses sent all at once,
// a flood of logins while staff read the pages, sessions that end at logout and with a new
// password file; two collectors on one PostgreSQL database sharing sessions and the limit, and
// through an outage of it; the refusals at start for secrets others could read, and the modes
// of the database's files.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector_fixture.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

const std::string kCookieName = "__Host-netcheck_admin";
const std::string kStaffPassword = "a staff password, 正确";

std::string formFor(const std::string& password) {
    char* escaped = curl_easy_escape(nullptr, password.data(), static_cast<int>(password.size()));
    const std::string form = "password=" + std::string(escaped);
    curl_free(escaped);
    return form;
}

// The password file as an operator makes it: --hash-password, then only the owner may read it.
void writePasswordFile(const std::string& path, const std::string& password) {
    const std::string command = "printf '%s\\n' '" + password + "' | " + COLLECTOR_BINARY +
                                " --hash-password > " + path + ".new && chmod 600 " + path +
                                ".new && mv " + path + ".new " + path;
    ASSERT_EQ(std::system(command.c_str()), 0);
}

size_t appendTo(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Answer {
    long status = 0;
    std::string headers;
    std::string body;
    std::vector<std::string> sent;  // the request headers, kept alive for libcurl
    curl_slist* list = nullptr;
};

// An easy handle for one request from source (a local address to send from; "" for any),
// with its headers and form; no redirects followed.
CURL* prepare(Answer& answer, const std::string& url, const std::vector<std::string>& headers,
              const std::string* form, const std::string& source) {
    CURL* curl = curl_easy_init();
    for (const std::string& h : headers) answer.list = curl_slist_append(answer.list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // A login waits behind a full hashing queue, which on a busy machine takes minutes.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, answer.list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    if (form != nullptr) curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, form->c_str());
    if (!source.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + source).c_str());
    return curl;
}

// Where one request's time went, in seconds from its start: the TCP connection made (the
// kernel's accept queue and its SYN retries), the TLS handshake done, the first byte of the
// reply, and the end.
struct Phases {
    double connected = 0;
    double handshaken = 0;
    double firstByte = 0;
    double total = 0;
};

std::string describe(const Phases& p) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "connected %.3f s, TLS done %.3f s, first byte %.3f s, done %.3f s", p.connected,
                  p.handshaken, p.firstByte, p.total);
    return text;
}

Answer fetch(const std::string& url, const std::vector<std::string>& headers,
             const std::string* form = nullptr, const std::string& source = "",
             Phases* phases = nullptr) {
    Answer answer;
    CURL* curl = prepare(answer, url, headers, form, source);
    curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    if (phases != nullptr) {
        curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME, &phases->connected);
        curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME, &phases->handshaken);
        curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME, &phases->firstByte);
        curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &phases->total);
    }
    curl_easy_cleanup(curl);
    curl_slist_free_all(answer.list);
    return answer;
}

// The same form posted once from each of sources, every request at once (one connection
// each); the statuses, in the order of sources.
std::vector<long> postAtOnce(const std::string& url, const std::vector<std::string>& headers,
                             const std::string& form, const std::vector<std::string>& sources) {
    CURLM* multi = curl_multi_init();
    std::vector<Answer> answers(sources.size());
    std::vector<CURL*> handles;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        handles.push_back(prepare(answers[i], url, headers, &form, sources[i]));
        curl_easy_setopt(handles.back(), CURLOPT_FRESH_CONNECT, 1L);
        curl_multi_add_handle(multi, handles.back());
    }
    int running = 1;
    // Bounded: every handle has its own 300 s limit (a queued hash waits behind up to 64 others on
    // a busy machine).
    while (running > 0) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    std::vector<long> statuses;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        long status = 0;
        curl_easy_getinfo(handles[i], CURLINFO_RESPONSE_CODE, &status);
        statuses.push_back(status);
        curl_multi_remove_handle(multi, handles[i]);
        curl_easy_cleanup(handles[i]);
        curl_slist_free_all(answers[i].list);
    }
    curl_multi_cleanup(multi);
    return statuses;
}

std::map<long, int> tally(const std::vector<long>& statuses) {
    std::map<long, int> counts;
    for (long s : statuses) ++counts[s];
    return counts;
}

std::string cookieFrom(const Answer& login) {
    const std::size_t at = login.headers.find(kCookieName + "=");
    if (at == std::string::npos) return "";
    return login.headers.substr(at, login.headers.find(';', at) - at);
}

// On either store: on PostgreSQL the sessions and the failed-login counts are kept in the
// database, and the same tests hold there.
class AdminLoginTest : public StoreTest {
  protected:
    std::string passwordPath = dir.path + "/admin-password";
    std::string keyPath = dir.path + "/session.key";

    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        writePasswordFile(passwordPath, kStaffPassword);
    }
    // The password file again, at the real hash's cost: for the floods that fill its queue.
    void useRealPasswordHash() {
        collector_test::useRealPasswordHash();
        writePasswordFile(passwordPath, kStaffPassword);
    }
    void startLogin(const std::vector<std::string>& extra = {}) { startLoginInto(process, extra); }
    void startLoginInto(CollectorProcess& into, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--admin-password-file", passwordPath,
                                         "--session-key-file", keyPath};
        args.insert(args.end(), extra.begin(), extra.end());
        startInto(into, "127.0.0.1:0", args);
    }
    std::string origin() const { return "Origin: " + base(); }
    Answer login(const std::string& password, const std::string& source = "") {
        const std::string form = formFor(password);
        return fetch(base() + "/admin/login", {origin()}, &form, source);
    }
    long page(const std::string& cookie, Phases* phases = nullptr) {
        return fetch(base() + "/admin/", {"Cookie: " + cookie}, nullptr, "", phases).status;
    }
};

INSTANTIATE_TEST_SUITE_P(BothStores, AdminLoginTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

// What does not depend on the store: the files' checks at start.
class AdminSecretsTest : public AdminLoginTest {};
INSTANTIATE_TEST_SUITE_P(SQLite, AdminSecretsTest, ::testing::Values(Engine::Sqlite), engineName);

TEST_P(AdminLoginTest, GuessesSentAllAtOnceAreCheckedNoMoreThanTheLimit) {
    startLogin();
    const std::string wrong = formFor("not the staff password");
    for (int round = 0; round < 2; ++round) {
        // Each round from an address of its own: 30 guesses at once, one connection each.
        const std::string source = "127.0.0." + std::to_string(20 + round);
        const auto counts = tally(postAtOnce(base() + "/admin/login", {origin()}, wrong,
                                             std::vector<std::string>(30, source)));
        EXPECT_EQ(counts.count(403) ? counts.at(403) : 0, 5) << "round " << round;
        EXPECT_EQ(counts.count(429) ? counts.at(429) : 0, 25) << "round " << round;
        // Locked out: the right password too, and without waiting for a hash.
        EXPECT_EQ(login(kStaffPassword, source).status, 429);
    }
    // Another address is its own client.
    EXPECT_EQ(login(kStaffPassword, "127.0.0.30").status, 303);
}

TEST_P(AdminLoginTest, PagesStayFastWhileThreeHundredLoginsRun) {
    ASSERT_NO_FATAL_FAILURE(useRealPasswordHash());
    // Three hundred handshakes at once outlast the header deadline on a busy machine; what is
    // measured here is the hashing queue, so the deadline is set out of the way.
    startLogin({"--header-timeout", "300"});
    const std::string cookie = cookieFrom(login(kStaffPassword));
    ASSERT_FALSE(cookie.empty());
    // 300 logins from 60 addresses, five each: all within the failed-login limit, so each of
    // them asks for a hash.
    std::vector<std::string> sources;
    for (int i = 0; i < 300; ++i) sources.push_back("127.0.1." + std::to_string(10 + i % 60));
    std::vector<long> statuses;
    std::atomic<bool> done{false};
    std::thread flood([&] {
        statuses = postAtOnce(base() + "/admin/login", {origin()}, formFor("wrong guess"), sources);
        done = true;
    });
    std::this_thread::sleep_for(500ms);
    // Each page on a new connection, as a staff member arriving during the flood. What the
    // collector does with the request, from the end of the handshake to the first byte of the
    // page, is what a queue behind the hashes would hold up. Getting the connection in at all
    // also waits on the kernel: while hundreds of connections arrive at once, its accept queue
    // can overflow, and a dropped SYN is sent again only after 1, 3, 7... seconds.
    std::string seen;
    double slowestReply = 0;
    double slowestPage = 0;
    for (int fetched = 0; fetched < 10; ++fetched) {
        Phases phases;
        EXPECT_EQ(page(cookie, &phases), 200);
        slowestReply = std::max(slowestReply, phases.firstByte - phases.handshaken);
        slowestPage = std::max(slowestPage, phases.total);
        seen += "\n  page " + std::to_string(fetched) + ": " + describe(phases);
    }
    const bool floodStillRunning = !done;
    flood.join();
    // Generous bounds: a page takes milliseconds; behind the hashes it took a minute.
    EXPECT_LT(slowestReply, 5.0) << seen;
    EXPECT_LT(slowestPage, 30.0) << seen;
    EXPECT_TRUE(floodStillRunning) << "the pages were read after the logins had ended" << seen;
    // The hashing queue is short: what did not fit got 503 at once; the rest was checked.
    const auto counts = tally(statuses);
    EXPECT_GT(counts.count(403) ? counts.at(403) : 0, 0);
    EXPECT_GT(counts.count(503) ? counts.at(503) : 0, 0);
    EXPECT_EQ((counts.count(403) ? counts.at(403) : 0) + (counts.count(503) ? counts.at(503) : 0),
              300);
    // Once it is over, staff log in as before.
    EXPECT_EQ(login(kStaffPassword).status, 303);
}

// Wrong logins that keep the hashing queue full: from each of sources, lanes requests one
// after another on a connection of their own, each sent again at once when it finds no place
// (503: its attempt was returned), until its client is locked out (429) or stop is set.
struct LoginFlood {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::map<long, int> counts;
    std::vector<std::thread> lanes;

    void start(const std::string& url, const std::vector<std::string>& headers,
               const std::vector<std::string>& sources, int lanesEach) {
        for (const std::string& source : sources)
            for (int lane = 0; lane < lanesEach; ++lane)
                lanes.emplace_back([this, url, headers, source] { run(url, headers, source); });
    }
    void run(const std::string& url, const std::vector<std::string>& headers,
             const std::string& source) {
        const std::string form = formFor("wrong guess");
        Answer answer;
        CURL* curl = prepare(answer, url, headers, &form, source);
        // Bounded: a lane ends at its client's lockout, at stop, or after this many requests.
        for (int sent = 0; sent < 2000 && !stop; ++sent) {
            answer.body.clear();
            answer.headers.clear();
            long status = 0;
            if (curl_easy_perform(curl) == CURLE_OK)
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++counts[status];
            }
            if (status == 429) break;
            if (status != 403) std::this_thread::sleep_for(10ms);
        }
        curl_easy_cleanup(curl);
        curl_slist_free_all(answer.list);
    }
    void end() {
        stop = true;
        for (std::thread& lane : lanes) lane.join();
        lanes.clear();
    }
    ~LoginFlood() { end(); }
};

TEST_P(AdminLoginTest, AStaffLoginGetsItsTurnWhileLoginsFromSixtyAddressesKeepTheQueueFull) {
    ASSERT_NO_FATAL_FAILURE(useRealPasswordHash());
    // The flood's handshakes outlast the header deadline on a busy machine; what is measured is
    // the hashing queue's turns, so the deadline is set out of the way.
    startLogin({"--header-timeout", "300"});
    // 60 addresses, three logins in flight from each, each sent again when it finds no place:
    // far more than the hashing queue holds, for as long as the test needs.
    std::vector<std::string> sources;
    for (int i = 0; i < 60; ++i) sources.push_back("127.0.1." + std::to_string(10 + i));
    LoginFlood flood;
    flood.start(base() + "/admin/login", {origin()}, sources, 3);
    // Once the queue is full: some logins have found no place.
    const auto until = std::chrono::steady_clock::now() + 60s;
    const auto refused = [&] {
        std::lock_guard<std::mutex> lock(flood.mutex);
        return flood.counts.count(503) > 0;
    };
    while (!refused() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(refused()) << "the flood never filled the queue";
    Phases phases;
    const std::string form = formFor(kStaffPassword);
    const Answer staff = fetch(base() + "/admin/login", {origin()}, &form, "127.0.2.1", &phases);
    const bool floodRunning = [&] {
        std::lock_guard<std::mutex> lock(flood.mutex);
        return flood.counts.count(429) == 0 || flood.counts.at(429) < 180;
    }();
    flood.end();
    EXPECT_TRUE(floodRunning) << "every flood client was locked out before the staff login";
    // Not 503: its client had no login waiting, so it took the place of one of a flood
    // client that had more, and was hashed in its turn.
    EXPECT_EQ(staff.status, 303) << describe(phases) << "\n" << staff.body;
    EXPECT_FALSE(cookieFrom(staff).empty());
    std::lock_guard<std::mutex> lock(flood.mutex);
    EXPECT_GT(flood.counts[403], 0);
}

TEST_P(AdminLoginTest, LogoutEndsThatSession) {
    startLogin();
    const std::string first = cookieFrom(login(kStaffPassword));
    const std::string second = cookieFrom(login(kStaffPassword));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(page(first), 200);

    // A logout posted from another site is refused and ends nothing.
    const std::string none;
    EXPECT_EQ(
        fetch(base() + "/admin/logout", {"Origin: https://evil.example", "Cookie: " + first}, &none)
            .status,
        403);
    EXPECT_EQ(fetch(base() + "/admin/logout", {"Cookie: " + first}, &none).status, 403);
    EXPECT_EQ(page(first), 200);

    const Answer out = fetch(base() + "/admin/logout", {origin(), "Cookie: " + first}, &none);
    EXPECT_EQ(out.status, 303);
    EXPECT_NE(out.headers.find("Location: /admin/login"), std::string::npos);
    EXPECT_NE(out.headers.find(kCookieName + "=; "), std::string::npos);
    // The cookie kept from before the logout no longer opens a page; the other session stays.
    EXPECT_EQ(page(first), 303);
    EXPECT_EQ(page(second), 200);
    // The pages carry the logout button.
    EXPECT_NE(
        fetch(base() + "/admin/", {"Cookie: " + second}).body.find("action=\"/admin/logout\""),
        std::string::npos);
}

TEST_P(AdminLoginTest, ANewPasswordFileEndsEverySession) {
    startLogin();
    const std::string before = cookieFrom(login(kStaffPassword));
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(page(before), 200);

    // Rewritten with the same password: a fresh salt, so another hash; still every session ends.
    writePasswordFile(passwordPath, kStaffPassword);
    EXPECT_EQ(page(before), 303);
    const std::string again = cookieFrom(login(kStaffPassword));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(page(again), 200);

    const std::string changed = "another staff password";
    writePasswordFile(passwordPath, changed);
    EXPECT_EQ(page(again), 303);
    EXPECT_EQ(login(kStaffPassword).status, 403);
    const std::string after = cookieFrom(login(changed));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(page(after), 200);
    EXPECT_NE(stderrText().find("every staff session ended"), std::string::npos);

    // A file left readable by others is not used: logins stop, sessions end.
    ASSERT_EQ(chmod(passwordPath.c_str(), 0644), 0);
    EXPECT_EQ(page(after), 303);
    EXPECT_EQ(login(changed).status, 503);
    EXPECT_NE(stderrText().find("has mode 0644"), std::string::npos);
    // Put right again, with the same hash: the sessions it ended stay ended.
    ASSERT_EQ(chmod(passwordPath.c_str(), 0600), 0);
    EXPECT_EQ(page(after), 303);
    const std::string restored = cookieFrom(login(changed));
    ASSERT_FALSE(restored.empty());
    EXPECT_EQ(page(restored), 200);
}

TEST_P(AdminSecretsTest, StartIsRefusedForSecretsOthersMayReadOrChange) {
    const std::string weakPath = dir.path + "/weak-password";
    // A valid line with a single PBKDF2 iteration.
    std::ofstream(weakPath) << "pbkdf2-sha256$1$" << std::string(32, '5') << "$"
                            << std::string(64, 'a') << "\n";
    ASSERT_EQ(chmod(weakPath.c_str(), 0600), 0);
    struct Case {
        std::string what;
        std::string path;      // the file made unsafe
        mode_t mode;           // its mode
        uid_t owner;           // its owner (this account unless it says otherwise)
        std::string password;  // the password file to start with
        std::string message;   // what the refusal must say
    };
    const uid_t self = geteuid();
    const std::vector<Case> cases = {
        {"key readable by all", keyPath, 0644, self, passwordPath, "has mode 0644"},
        {"key writable by group", keyPath, 0620, self, passwordPath, "has mode 0620"},
        {"password readable by all", passwordPath, 0604, self, passwordPath, "has mode 0604"},
        {"password writable by all", passwordPath, 0602, self, passwordPath, "has mode 0602"},
        {"key of another account", keyPath, 0600, 65534, passwordPath, "owned by uid 65534"},
        {"a weak hash", weakPath, 0600, self, weakPath, "1 iterations"},
    };
    for (const Case& c : cases) {
        // A key the collector made itself at a first start, then spoiled.
        std::filesystem::remove(keyPath);
        writePasswordFile(passwordPath, kStaffPassword);
        {
            CollectorProcess first;
            startInto(first, "127.0.0.1:0",
                      {"--admin-password-file", passwordPath, "--session-key-file", keyPath});
            ASSERT_TRUE(stopCollector(first, SIGTERM, 10s).exited);
        }
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0) << c.what;
        if (c.owner != self) {
            ASSERT_EQ(chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }

        CollectorProcess refused;
        ASSERT_TRUE(startCollector(
            refused,
            {"--listen", "127.0.0.1:0", "--cert", certFile(), "--key", keyFile(), "--db", dbPath,
             "--admin-password-file", c.password, "--session-key-file", keyPath},
            dir.path));
        const ExitStatus status = waitForExit(refused, 20s);
        ASSERT_TRUE(status.ended) << c.what;
        EXPECT_TRUE(status.exited && status.code != 0) << c.what;
        const std::string err = readFile(refused.stderrPath);
        EXPECT_NE(err.find(c.path), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(err.find("listening on"), std::string::npos) << c.what;
    }
    // Group-readable is fine (a service account may read it through its group), and so is
    // root's own file when the collector runs as root.
    std::filesystem::remove(keyPath);
    writePasswordFile(passwordPath, kStaffPassword);
    ASSERT_EQ(chmod(passwordPath.c_str(), 0640), 0);
    startLogin();
    struct stat key {};
    ASSERT_EQ(stat(keyPath.c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
}

// Two collectors on one PostgreSQL database, with the same password file and session key, as
// behind a load balancer: whichever of them a request reaches, a session and the failed-login
// limit are the same.
class SharedStaffTest : public AdminLoginTest {
  protected:
    CollectorProcess other;
    int ports[2] = {0, 0};
    std::string tokenPath = dir.path + "/api-tokens";
    const std::string token = std::string(32, 'e') + std::string(32, '5');

    void SetUp() override {
        AdminLoginTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string command = "printf '%s\\n' " + token + " | " + COLLECTOR_BINARY +
                                    " hash-token script > " + tokenPath + " && chmod 600 " +
                                    tokenPath;
        ASSERT_EQ(std::system(command.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(startLogin({"--api-token-file", tokenPath}));
        ports[0] = port;
        ASSERT_NO_FATAL_FAILURE(startLoginInto(other, {"--api-token-file", tokenPath}));
        ports[1] = port;
    }
    long apiAt(int i, const std::string& bearer, const std::string& source) {
        Answer answer;
        CURL* curl = prepare(answer, at(i) + "/api/v1/schools", {"Authorization: Bearer " + bearer},
                             nullptr, source);
        curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        curl_easy_cleanup(curl);
        curl_slist_free_all(answer.list);
        return answer.status;
    }
    std::string at(int i) const { return "https://127.0.0.1:" + std::to_string(ports[i]); }
    Answer loginAt(int i, const std::string& password, const std::string& source = "") {
        const std::string form = formFor(password);
        return fetch(at(i) + "/admin/login", {"Origin: " + at(i)}, &form, source);
    }
    long pageAt(int i, const std::string& cookie) {
        return fetch(at(i) + "/admin/", {"Cookie: " + cookie}).status;
    }
};
INSTANTIATE_TEST_SUITE_P(PostgreSQL, SharedStaffTest, ::testing::Values(Engine::Postgres),
                         engineName);

TEST_P(SharedStaffTest, ASessionOpenedAtOneCollectorIsTheSameAtTheOther) {
    const std::string cookie = cookieFrom(loginAt(0, kStaffPassword));
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(pageAt(1, cookie), 200);
    EXPECT_EQ(pageAt(0, cookie), 200);
    // The table holds no session id that would sign anyone in.
    TestDb t;
    ASSERT_NO_FATAL_FAILURE(openStore(t));
    const std::string id = cookie.substr(cookie.find('.') + 1, 32);
    EXPECT_EQ(rowsOf(*t.db, "SELECT count(*) FROM staff_sessions"), "1\n");
    EXPECT_EQ(
        rowsOf(*t.db, "SELECT count(*) FROM staff_sessions WHERE id_digest LIKE '%" + id + "%'"),
        "0\n");

    // Logged out at one, the cookie opens nothing at either.
    const std::string none;
    const Answer out =
        fetch(at(1) + "/admin/logout", {"Origin: " + at(1), "Cookie: " + cookie}, &none);
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(pageAt(0, cookie), 303);
    EXPECT_EQ(pageAt(1, cookie), 303);

    // A new password file, read by both: the sessions opened before end at both.
    const std::string before = cookieFrom(loginAt(1, kStaffPassword));
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(pageAt(0, before), 200);
    writePasswordFile(passwordPath, kStaffPassword);
    EXPECT_EQ(pageAt(0, before), 303);
    EXPECT_EQ(pageAt(1, before), 303);
    const std::string after = cookieFrom(loginAt(0, kStaffPassword));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(pageAt(1, after), 200);
}

TEST_P(SharedStaffTest, FailedLoginsAtBothCollectorsCountTowardsOneLimit) {
    const std::string source = "127.0.0.40";
    // Guesses spread over both, and some sent to both at once.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(loginAt(i % 2, "wrong guess", source).status, 403);
    const std::string wrong = formFor("wrong guess");
    std::vector<long> statuses;
    std::thread second([&] {
        statuses = postAtOnce(at(1) + "/admin/login", {"Origin: " + at(1)}, wrong,
                              std::vector<std::string>(10, source));
    });
    const std::vector<long> first = postAtOnce(at(0) + "/admin/login", {"Origin: " + at(0)}, wrong,
                                               std::vector<std::string>(10, source));
    second.join();
    statuses.insert(statuses.end(), first.begin(), first.end());
    const auto counts = tally(statuses);
    EXPECT_EQ(counts.count(403) ? counts.at(403) : 0, 2);
    EXPECT_EQ(counts.count(429) ? counts.at(429) : 0, 18);
    // Held back at both, the right password too; another client is not.
    EXPECT_EQ(loginAt(0, kStaffPassword, source).status, 429);
    EXPECT_EQ(loginAt(1, kStaffPassword, source).status, 429);
    EXPECT_EQ(loginAt(1, kStaffPassword, "127.0.0.41").status, 303);
}

TEST_P(SharedStaffTest, WrongApiTokensAtBothCollectorsCountAsTheirClientsFailedLogins) {
    const std::string source = "127.0.0.42";
    const std::string wrong(64, 'f');
    EXPECT_EQ(apiAt(0, token, source), 200);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(apiAt(i % 2, wrong, source), 401);
    EXPECT_EQ(apiAt(1, token, source), 200);                   // a valid token does not count
    EXPECT_EQ(loginAt(0, "wrong guess", source).status, 403);  // the fifth
    EXPECT_EQ(apiAt(0, token, source), 429);
    EXPECT_EQ(apiAt(1, token, source), 429);
    EXPECT_EQ(apiAt(1, wrong, source), 429);
    EXPECT_EQ(loginAt(1, kStaffPassword, source).status, 429);
    EXPECT_EQ(apiAt(1, token, "127.0.0.43"), 200);
}

TEST_P(SharedStaffTest, ConnectionsTheServerEndedWhileIdleAreOpenedAgain) {
    const std::string cookie = cookieFrom(loginAt(0, kStaffPassword));
    ASSERT_FALSE(cookie.empty());
    ASSERT_EQ(pageAt(0, cookie), 200);
    ASSERT_EQ(apiAt(0, token, "127.0.0.44"), 200);
    // Every connection to the database ends (an administrator, a failover), none refused.
    const std::string database = dbPath.substr(0, dbPath.find('?'));
    const std::string name = database.substr(database.rfind('/') + 1);
    bool ok = false;
    const std::string out = sharedPg().psql(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" + name +
            "'",
        &ok, "postgres");
    ASSERT_TRUE(ok) << out;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pageAt(0, cookie), 200);
    EXPECT_EQ(apiAt(0, token, "127.0.0.44"), 200);
    EXPECT_EQ(loginAt(0, kStaffPassword).status, 303);
}

TEST_P(SharedStaffTest, WhileTheDatabaseIsOutOfReachLoginsAnswer503AndSessionsOutlastIt) {
    const std::string cookie = cookieFrom(loginAt(0, kStaffPassword));
    ASSERT_FALSE(cookie.empty());
    ASSERT_NO_FATAL_FAILURE(allowPgConnections(dbPath, false));
    const Answer login = loginAt(1, kStaffPassword);
    EXPECT_EQ(login.status, 503) << login.body;
    EXPECT_NE(login.headers.find("Retry-After: 5"), std::string::npos) << login.headers;
    EXPECT_NE(login.body.find("数据库暂时无法访问"), std::string::npos) << login.body;
    const Answer page = fetch(at(0) + "/admin/", {"Cookie: " + cookie});
    EXPECT_EQ(page.status, 503);
    EXPECT_NE(page.body.find("数据库暂时无法访问"), std::string::npos) << page.body;
    // A logout that cannot reach the table ends nothing, and says so rather than clearing the
    // cookie.
    const std::string none;
    const Answer out =
        fetch(at(1) + "/admin/logout", {"Origin: " + at(1), "Cookie: " + cookie}, &none);
    EXPECT_EQ(out.status, 503);
    EXPECT_EQ(out.headers.find("Set-Cookie"), std::string::npos) << out.headers;
    ASSERT_NO_FATAL_FAILURE(allowPgConnections(dbPath, true));
    // Back: the session opened before is still open, at both.
    EXPECT_EQ(pageAt(1, cookie), 200);
    EXPECT_EQ(pageAt(0, cookie), 200);
    EXPECT_EQ(loginAt(1, kStaffPassword).status, 303);
}

TEST_F(CollectorTest, TheDatabaseFilesAreNotReadableByOthers) {
    const mode_t before = umask(022);  // what a shell usually hands on
    start();
    umask(before);
    Client client(base());
    ASSERT_EQ(client.post("/api/client_submit", reportBody("某某大学")).status, 200);
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(stat((dbPath + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0137, 0u)
            << "reports.db" << suffix << " has mode " << std::oct << (st.st_mode & 0777);
    }
}

TEST(HashPassword, RefusesShortAndBlankPasswords) {
    useRealPasswordHash();  // what --hash-password writes for an operator
    TempDir dir;
    struct Case {
        std::string password;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"short", false},        {"elevenchars", false},
        {"            ", false}, {"正确的员工密码口令十二", false},  // 11 characters in 33 bytes
        {"twelve chars", true},  {"正确的员工密码口令十二个", true},
    };
    for (const Case& c : cases) {
        const std::string out = dir.path + "/line";
        const std::string command = "printf '%s\\n' '" + c.password + "' | " + COLLECTOR_BINARY +
                                    " --hash-password > " + out + " 2>" + dir.path + "/err";
        const int status = std::system(command.c_str());
        EXPECT_EQ(status == 0, c.taken) << "'" << c.password << "'";
        const std::string line = readFile(out);
        EXPECT_EQ(line.rfind("pbkdf2-sha256$600000$", 0) == 0, c.taken) << line;
        if (!c.taken) {
            EXPECT_NE(readFile(dir.path + "/err").find("password"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace collector_test
