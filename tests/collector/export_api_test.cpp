// The exports and the scripts' API end to end: databases seeded in the first schema and
// upgraded by the real collector, read over real TLS with libcurl and through the export
// subcommand beside the running service.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector_fixture.h"
#include "csv_rows.h"
#include "export_seed.h"
#include "process_status.h"

namespace collector_test {
namespace {

const std::string kPassword = "export-staff-password";
const std::string kSessionCookie = "__Host-netcheck_admin";
// Tokens as a script would hold them: 64 hex digits from openssl rand -hex 32.
const std::string kAlpha = std::string(32, 'a') + std::string(32, '1');
const std::string kBeta = std::string(32, 'b') + std::string(32, '2');

#if defined(__SANITIZE_ADDRESS__)
// Set where the compiler defines AddressSanitizer's macro; SetUp then limits the quarantine so
// that the memory test measures the collector.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Replaces the file whole and sets its mode explicitly, because the mode a new stream's file gets
// depends on the umask. The default keeps other users out, which the token file needs: the
// collector refuses one with mode 0644.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// Runs a shell command line of the test's own, returning its exit status.
int run(const std::string& command) {
    // system returns a wait status, not an exit code. A shell that was killed, or that could not
    // be started, gives -1, which no exit code equals.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes one shell word of any text without a NUL. A single quote closes the word, stands escaped
// and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a whole script of statements on a database of the given path, making the file if there is
// none, and closes it again before the collector opens it. It returns nothing because ASSERT needs
// a void function. The error stays null on success, which sqlite3_free accepts.
void exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_free(error);
    sqlite3_close(db);
}

// The values that differ between the seeded reports, all stored as text. The seed function fills
// the other columns with fixed values and uses publicIP for two of them.
struct Seed {
    std::string at, school, publicIP, dns, c4;
};

// An SQL string literal: a single quote inside the text is doubled.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Creates the first schema and inserts the reports in one transaction. The values must stand in
// the column order of kReportInsert. The rows are inserted in the order given, and the tests count
// on ids 1, 2, 3 and so on in that order. The raw body is built with the JSON library, so quotes
// in a school's name come out escaped.
void seed(const std::string& path, const std::vector<Seed>& seeds) {
    std::string sql = firstSchemaSql() + "BEGIN;";
    for (const Seed& s : seeds)
        sql += kReportInsert + "VALUES (" + quoted(s.at) + ", " + quoted(s.publicIP) + ", " +
               quoted(s.school) + ", '10.1.2.3', " + quoted(s.publicIP) + ", " + quoted(s.dns) +
               ", 'en0: 10.1.2.3', 'default 10.1.0.1 en0', 'en0 (10.1.2.3)', " + quoted(s.c4) +
               ", " + quoted("{\"school\":" + nlohmann::json(s.school).dump() + "}") + ");";
    exec(path, sql + "COMMIT;");
}

void seedMany(const std::string& path, long long count, long long routeBytes) {
    exec(path, manyReportsSql(count, routeBytes));
}

// The large database: a copy of the one the test run made once (ExportFixture.Make, named in
// NETCHECK_TEST_EXPORT_DB), since the collector upgrades its database; seeded here where the
// test binary runs alone.
void seedLarge(const std::string& path) {
    // Without the variable the database is made here, with the same count and route size constants
    // that the tests compare against.
    const char* made = std::getenv("NETCHECK_TEST_EXPORT_DB");
    if (made == nullptr) return seedMany(path, kLargeReports, kLargeRouteBytes);
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(
        made, path, std::filesystem::copy_options::overwrite_existing, error))
        << "cannot copy " << made << ": " << error.message();
}

// libcurl takes any return value other than the number of bytes it offered as an error and ends
// the transfer.
size_t append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The code tells whether the transfer came to its proper end, the status what the server answered.
// A cut download can have status 200 and still an error code, so the streaming tests look at both.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string headers;
    std::string body;
    // Compares with case and needs the text to run up to the line's end. So a challenge that goes
    // on with an error parameter does not match the shorter challenge without it.
    bool header(const std::string& line) const {
        return headers.find(line + "\r\n") != std::string::npos;
    }
};

// The headers are complete lines, name and value. The form is not owned and must outlive the
// fetch; a null form leaves the request a GET.
struct FetchOptions {
    std::vector<std::string> headers;
    const std::string* form = nullptr;
    bool http10 = false;
    bool head = false;
    // Called with the bytes read so far; false ends the transfer (the client goes away).
    std::function<bool(std::size_t)> onData;
};

FetchOptions withHeader(const std::string& header) {
    FetchOptions o;
    o.headers = {header};
    return o;
}

// What the body callback needs, passed through libcurl's single context pointer. It lives on
// fetch's stack, for the length of one transfer.
struct Transfer {
    Fetched* out;
    const FetchOptions* options;
};

// Adds the bytes first and asks onData afterwards, so the body includes the block that made the
// client leave. Returning 0 for a block with bytes in it makes libcurl stop with
// CURLE_WRITE_ERROR.
size_t receive(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<Transfer*>(context);
    t->out->body.append(data, size * count);
    if (t->options->onData && !t->options->onData(t->out->body.size())) return 0;
    return size * count;
}

// One request; with handle, on that handle's connection where the server keeps it.
Fetched fetch(const std::string& url, const FetchOptions& options = {}, CURL* handle = nullptr) {
    Fetched out;
    Transfer transfer{&out, &options};
    // A handle passed in stays the caller's: it is not cleaned up here, and so keeps its
    // connection for the next request.
    CURL* curl = handle != nullptr ? handle : curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& h : options.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile().c_str());
    // Ignores any proxy named in the environment; the collector runs on this machine.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Long enough for the large export together with the pauses that some readers make.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // This option and the two after it are switched on and not off again. A handle that is used
    // repeatedly must therefore keep to one kind of request.
    if (options.http10) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    if (options.head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // This makes the request a POST. libcurl does not copy the fields, so the string must stay in
    // place until the transfer is over.
    if (options.form != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.form->c_str());
    out.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    // The handle holds a pointer to the list, so it is taken away before the list is freed; a kept
    // handle lives on after this call.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    if (handle == nullptr) curl_easy_cleanup(curl);
    return out;
}

// The ids (first column) of a CSV export, after its byte-order mark and header.
std::vector<long long> csvIds(const std::string& body) {
    // A body without the byte-order mark, such as an error page, gives no ids, exactly as an
    // export without rows does. A test that expects none must check the status as well.
    std::vector<long long> ids;
    if (body.substr(0, 3) != "\xEF\xBB\xBF") return ids;
    const auto rows = parseCSV(body.substr(3));
    for (std::size_t i = 1; i < rows.size(); ++i) ids.push_back(std::atoll(rows[i][0].c_str()));
    return ids;
}

// CPU seconds the process has used (user and system).
double cpuSeconds(pid_t pid) {
    // The process must still exist, since the line is taken apart without a check that there is
    // one.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the command's name in parentheses, which may itself hold spaces or
    // parentheses. Starting two characters after the last closing one lands on field 3, from where
    // the fields can be counted by spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are the user and system time in clock ticks. With 100 ticks a second, 150
    // and 50 of them make 2.0 seconds.
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Keeps the files a service needs in the test's own directory and offers the login, the token
// lines and the export subcommand. SetUp writes the prefix table and the password file but starts
// nothing, so a test can seed its database before the first start.
class ExportTest : public CollectorTest {
  protected:
    std::string prefixes = dir.path + "/prefixes.csv";
    std::string passwordFile = dir.path + "/admin-password";
    std::string tokenFile = dir.path + "/api-tokens";

    void SetUp() override {
        // Times and days as a campus in China reads them; the export subcommand gets the same.
        setenv("TZ", "Asia/Shanghai", 1);
        // A freed block stays resident in AddressSanitizer's quarantine; a small one keeps the
        // memory figures about the collector's own holding.
        if (kSanitized) {
            // Options that are already set are kept, with the quarantine size added after them.
            // This has to happen before the start, because the collector takes its environment
            // from this process.
            const char* asan = std::getenv("ASAN_OPTIONS");
            setenv(
                "ASAN_OPTIONS",
                ((asan != nullptr ? std::string(asan) + ":" : "") + "quarantine_size_mb=8").c_str(),
                1);
        }
        writeFile(prefixes, "203.0.113.0/24,电信\n198.51.100.0/24,联通\n");
        ASSERT_EQ(run("printf '%s\\n' " + shellQuote(kPassword) + " | " + COLLECTOR_BINARY +
                      " --hash-password > " + passwordFile + " && chmod 600 " + passwordFile),
                  0);
    }
    void TearDown() override { unsetenv("TZ"); }

    // The token file's line for token, made by the hash-token subcommand.
    std::string tokenLine(const std::string& token, const std::string& name) {
        // An empty result means that the subcommand refused the token or the name, which one test
        // looks for. The token goes in on stdin and the name as an argument. The line ends with
        // its own newline.
        const std::string out = dir.path + "/line";
        if (run("printf '%s\\n' " + shellQuote(token) + " | " + COLLECTOR_BINARY + " hash-token " +
                shellQuote(name) + " > " + out) != 0)
            return "";
        return readFile(out);
    }

    // Starts on a free port with the prefix table and the staff pages; the extra arguments come
    // last.
    void startService(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--prefix-table", prefixes, "--admin-password-file",
                                         passwordFile};
        args.insert(args.end(), extra.begin(), extra.end());
        start("127.0.0.1:0", args);
    }

    // Returns the session as a complete Cookie header line, ready for FetchOptions. Without a
    // cookie in the reply it returns an empty string, which callers check before they go on.
    std::string login() {
        const std::string form = "password=" + kPassword;
        FetchOptions o;
        o.headers = {"Origin: " + base()};
        o.form = &form;
        const Fetched r = fetch(base() + "/admin/login", o);
        EXPECT_EQ(r.status, 303) << r.body;
        const std::size_t at = r.headers.find(kSessionCookie + "=");
        if (at == std::string::npos) return "";
        // Takes name and value up to the first semicolon; the attributes after it are meant for
        // the browser and are not sent back.
        return "Cookie: " + r.headers.substr(at, r.headers.find(';', at) - at);
    }

    // The export subcommand's output, run beside the service.
    std::string exportCommand(const std::string& arguments, int* status = nullptr) {
        // The arguments go to the shell unquoted, so one string can hold several of them. Errors
        // go to a file of their own, which keeps the output byte for byte comparable with a
        // download. If the caller passes no status, a failing command fails the test; otherwise
        // the exit status is left to the caller.
        const std::string out = dir.path + "/export.out";
        const int rc = run(std::string(COLLECTOR_BINARY) + " export --db " + dbPath + " " +
                           arguments + " > " + out + " 2> " + out + ".err");
        if (status != nullptr) *status = rc;
        EXPECT_TRUE(status != nullptr || rc == 0) << readFile(out + ".err");
        return readFile(out);
    }
};

TEST_F(ExportTest, StreamsEveryRowToASlowReaderInBoundedMemory) {
    // About 130 MiB of CSV: far more than the collector may grow by while sending it.
    ASSERT_NO_FATAL_FAILURE(seedLarge(dbPath));
    listenWait = 90s;  // the start reads back the facts of 130 MiB of reports
    // Started after the seeding, so the upgrade from the first schema is part of what is tested.
    startService();
    const std::string session = login();
    ASSERT_FALSE(session.empty());
    const std::string expected = exportCommand("");
    // Guards the test itself: with less than 120 MiB to send, staying below the 40 MiB limit
    // further down would prove little.
    ASSERT_GT(expected.size(), std::size_t{120} << 20);

    // Measured after the start, the login and the subcommand, so the memory used for reading the
    // reports back at the start is not taken for growth.
    const long idle = residentKiB(process.pid);
    ASSERT_GT(idle, 0);
    std::atomic<bool> reading{true};
    // Begins at the idle figure, so the growth cannot come out negative. The sampler is its sole
    // writer, which makes the separate load and store in the loop sufficient.
    std::atomic<long> peak{idle};
    // Samples every 20 ms while the main thread is busy inside libcurl, and so sees the pause as
    // well as the fast part.
    std::thread sampler([&] {
        while (reading) {
            peak = std::max(peak.load(), residentKiB(process.pid));
            std::this_thread::sleep_for(20ms);
        }
    });
    // The reader stops for three seconds after its first bytes, then reads the rest at full
    // speed: the collector must wait for it rather than make the rest meanwhile.
    bool paused = false;
    FetchOptions slow;
    slow.headers = {session};
    // Runs inside libcurl's transfer. Sleeping here leaves the socket unread, so its buffers fill
    // up and the collector can send no more.
    slow.onData = [&](std::size_t) {
        if (!paused) std::this_thread::sleep_for(3s);
        paused = true;
        return true;
    };
    const Fetched csv = fetch(base() + "/admin/export.csv", slow);
    // The sampler is joined before the next assertion that can leave the test; a std::thread
    // destroyed while joinable ends the whole process.
    reading = false;
    sampler.join();
    EXPECT_EQ(csv.code, CURLE_OK);
    EXPECT_EQ(csv.status, 200);
    EXPECT_TRUE(csv.header("Transfer-Encoding: chunked")) << csv.headers;
    EXPECT_TRUE(csv.header("Content-Type: text/csv; charset=utf-8")) << csv.headers;
    EXPECT_TRUE(csv.header("Content-Disposition: attachment; filename=\"reports.csv\""));
    EXPECT_EQ(csv.body.size(), expected.size());
    // Compared as a bool, since EXPECT_EQ would print two bodies of more than 120 MiB on a
    // difference.
    EXPECT_TRUE(csv.body == expected) << "the download differs from the export subcommand's";
    const std::vector<long long> ids = csvIds(csv.body);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kLargeReports));
    // The ids must be 1, 2, 3 and so on without a gap, a repeat or a swap. ASSERT stops at the
    // first wrong one instead of reporting all that follow.
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<long long>(i) + 1);
    RecordProperty("rss_growth_kib", std::to_string(peak - idle));
    // Both figures are in KiB, so the limit is 40 MiB, a third of the least size the export may
    // have.
    EXPECT_LT(peak - idle, 40 * 1024) << "idle " << idle << " KiB";

    // A school's reports, once a CSV made whole in memory, come the same way, every one.
    const Fetched school = fetch(base() + "/admin/school-reports.csv?name=%E5%AD%A6%E6%A0%A1%207",
                                 withHeader(session));
    EXPECT_EQ(school.status, 200);
    EXPECT_TRUE(school.header("Transfer-Encoding: chunked")) << school.headers;
    // The name asked for is 学校 7, and the seed gives it a tenth of the reports.
    EXPECT_EQ(csvIds(school.body).size(), static_cast<std::size_t>(kLargeReports) / 10);
}

TEST_F(ExportTest, AnExportEndsWhenItsClientLeavesOrTheServerStops) {
    // An ASSERT inside the helper would end just the helper; this wrapper ends the test too when
    // the database could not be made.
    ASSERT_NO_FATAL_FAILURE(seedLarge(dbPath));
    listenWait = 90s;  // the start reads back the facts of 130 MiB of reports
    startService();
    const std::string session = login();
    ASSERT_FALSE(session.empty());

    // The client hangs up after its first MiB: the collector stops reading reports for it.
    FetchOptions leaving;
    leaving.headers = {session};
    // False as soon as 1 MiB has arrived, which makes libcurl drop the connection in the middle of
    // the body.
    leaving.onData = [](std::size_t got) { return got < (std::size_t{1} << 20); };
    const Fetched cut = fetch(base() + "/admin/export.csv", leaving);
    EXPECT_EQ(cut.code, CURLE_WRITE_ERROR);
    // Half a second for the collector to notice the closed connection, before the two seconds in
    // which it should be idle.
    std::this_thread::sleep_for(500ms);
    const double before = cpuSeconds(process.pid);
    std::this_thread::sleep_for(2s);
    // 0.3 CPU seconds over two seconds leaves room for background work but not for a collector
    // that keeps producing rows.
    EXPECT_LT(cpuSeconds(process.pid) - before, 0.3)
        << "the collector went on working after its client left";
    // The access log has the request, with far less than the whole export sent.
    bool logged = false;
    for (const std::string& line : lines(stdoutText())) {
        if (line.find(" GET /admin/export.csv 200 ") == std::string::npos) continue;
        logged = true;
        // The search text is five characters long, so this lands on the number after the status,
        // the bytes sent. atoll stops at the first character that is no digit. The limit of 32 MiB
        // is about a quarter of the export.
        const std::size_t at = line.find(" 200 ") + 5;
        EXPECT_LT(std::atoll(line.c_str() + at), 32LL << 20) << line;
    }
    EXPECT_TRUE(logged) << stdoutText();

    // A reader that has stopped reading does not hold up a stop: its export is cut short.
    bool stopSent = false;
    FetchOptions stalled;
    stalled.headers = {session};
    // The stop is sent from the first block, when the export is surely under way, and the reader
    // then sleeps for three seconds. The flag keeps later blocks from sending the signal again.
    stalled.onData = [&](std::size_t) {
        if (!stopSent) {
            stopSent = true;
            kill(process.pid, SIGTERM);
            std::this_thread::sleep_for(3s);
        }
        return true;
    };
    const auto started = std::chrono::steady_clock::now();
    const Fetched stopped = fetch(base() + "/admin/export.csv", stalled);
    // A chunked body ends with a last empty chunk. When the connection closes without it libcurl
    // reports an error, and that is how a client can tell a cut file from a whole one.
    EXPECT_NE(stopped.code, CURLE_OK) << "a cut export must not look complete";
    const ExitStatus exit = waitForExit(process, 10s);
    EXPECT_TRUE(exit.exited && exit.code == 0) << stderrText();
    // Counted from before the request, so it covers the reader's own three seconds of sleep as
    // well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

class FilteredExportTest : public ExportTest {
  protected:
    // Local days in Asia/Shanghai (+08:00): 2026-03-02T20:00Z is already 2026-03-03 there.
    void SetUp() override {
        // The base class comes first: it sets the time zone and writes the prefix table that the
        // reports are judged by.
        ExportTest::SetUp();
        // The position in this list is the report's id. The prefix table puts 203.0.113.x on 电信:
        // an answer marked 联通 beside it is a mismatch, one marked 电信 is ok. A text of failure
        // gives failed, and an address outside the table gives unknown.
        seed(dbPath, {
                         {"2026-03-01T01:00:00.000Z", "第一中学", "203.0.113.7", "10.0.0.53",
                          "221.0.0.130 (联通)"},  // 1: mismatch
                         {"2026-03-01T02:00:00.000Z", "第一中学", "203.0.113.7", "10.0.0.53",
                          "221.0.0.130 (联通)"},  // 2: mismatch
                         {"2026-03-01T03:00:00.000Z", "第一中学 ", "203.0.113.7", "10.0.0.53",
                          "221.0.0.130 (联通)"},  // 3: mismatch, the same school by its normal form
                         {"2026-03-02T20:00:00.000Z", "第一中学", "203.0.113.8", "10.0.0.54",
                          "218.0.0.189 (电信)"},  // 4: ok, local day 2026-03-03
                         {"2026-03-02T01:00:00.000Z", "实验小学", "198.51.100.5", "10.9.0.1",
                          "解析失败: i/o timeout"},  // 5: failed, exit 联通
                         {"2026-03-02T02:00:00.000Z", "实验小学", "198.51.100.5", "10.9.0.1",
                          "解析失败: i/o timeout"},  // 6: failed, exit 联通
                         {"2026-03-03T01:00:00.000Z", "=HYPERLINK(\"http://x\")", "192.0.2.1",
                          "10.0.0.53", "218.0.0.189 (电信)"},  // 7: unknown exit
                     });
    }
};

TEST_F(FilteredExportTest, TheListFiltersChooseTheRows) {
    startService();
    const std::string session = login();
    ASSERT_FALSE(session.empty());
    struct Case {
        std::string query;
        std::vector<long long> ids;
    };
    // Both days are included and are local ones. Report 4 came at 20:00Z on March 2, which is
    // 04:00 on March 3 in Shanghai, so it is found by from=2026-03-03 and not by to=2026-03-02.
    // Filters given together must all hold.
    const std::vector<Case> cases = {
        {"", {1, 2, 3, 4, 5, 6, 7}},
        {"q=%E4%B8%80%E4%B8%AD", {1, 2, 3, 4}},  // 一中
        {"from=2026-03-03", {4, 7}},
        {"to=2026-03-02", {1, 2, 3, 5, 6}},
        {"from=2026-03-02&to=2026-03-02", {5, 6}},
        {"verdict=mismatch", {1, 2, 3}},
        {"carrier=%E8%81%94%E9%80%9A", {5, 6}},  // 联通
        {"q=%E4%B8%AD%E5%AD%A6&verdict=ok", {4}},
        {"verdict=failed&from=2026-03-03", {}},
    };
    for (const Case& c : cases) {
        const Fetched r = fetch(base() + "/admin/export.csv?" + c.query, withHeader(session));
        // Needed beside the ids: a refused request has no ids either and would pass for the case
        // that expects none.
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(csvIds(r.body), c.ids) << c.query;
    }
    // An unknown verdict, a month that does not exist and a word for a day are refused instead of
    // being ignored, which would export more than was asked for.
    for (const char* bad : {"verdict=bogus", "from=2026-13-01", "to=yesterday"})
        EXPECT_EQ(fetch(base() + "/admin/export.csv?" + bad, withHeader(session)).status, 400)
            << bad;
    // Without a staff session there is nothing to download.
    EXPECT_EQ(fetch(base() + "/admin/export.csv").status, 303);

    // The subcommand's --since is the filter's first day.
    const Fetched since = fetch(base() + "/admin/export.csv?from=2026-03-03", withHeader(session));
    // Compared byte for byte, so the mark, the header and the row format of the two ways must
    // agree, not just the choice of rows.
    EXPECT_EQ(exportCommand("--since 2026-03-03"), since.body);
    int status = 0;
    // February 30 has the form of a date but is none; passing a status keeps the expected failure
    // from failing the test.
    exportCommand("--since 2026-02-30", &status);
    EXPECT_NE(status, 0);
    // --after goes on from a report's id, as the API's after= does.
    const struct {
        const char* arguments;
        std::vector<long long> ids;
    } after[] = {
        {"--after 0", {1, 2, 3, 4, 5, 6, 7}},
        {"--after 5", {6, 7}},
        {"--after 7", {}},
        {"--after 3 --since 2026-03-03", {4, 7}},
    };
    // The last case combines both options: after id 3 and from March 3 on leaves reports 4 and 7.
    for (const auto& a : after) EXPECT_EQ(csvIds(exportCommand(a.arguments)), a.ids) << a.arguments;
    for (const char* bad : {"--after -1", "--after x"}) {
        exportCommand(bad, &status);
        EXPECT_NE(status, 0) << bad;
    }
}

TEST_F(FilteredExportTest, CsvAndJsonLinesCarryStoredCodesLocalTimesAndExactValues) {
    startService();
    const std::string session = login();
    const Fetched csv = fetch(base() + "/admin/export.csv", withHeader(session));
    ASSERT_EQ(csv.body.substr(0, 3), "\xEF\xBB\xBF");
    const auto rows = parseCSV(csv.body.substr(3));
    // The header and seven reports.
    ASSERT_EQ(rows.size(), 8u);
    // Columns are looked up by name, so the test does not depend on their order. The loop below
    // makes sure that each name is there, since operator[] would quietly give column 0 for a
    // missing one.
    std::map<std::string, std::size_t> column;
    for (std::size_t i = 0; i < rows[0].size(); ++i) column[rows[0][i]] = i;
    for (const char* name : {"id", "received_at", "school", "verdict", "exit_carrier", "raw_body"})
        ASSERT_EQ(column.count(name), 1u) << name;
    EXPECT_EQ(rows[1][column["verdict"]], "mismatch");
    // 01:00Z is 09:00 in Shanghai, written with the offset so that the instant stays exact.
    EXPECT_EQ(rows[1][column["received_at"]], "2026-03-01T09:00:00.000+08:00");
    EXPECT_EQ(rows[4][column["received_at"]], "2026-03-03T04:00:00.000+08:00");
    EXPECT_EQ(rows[4][column["verdict"]], "ok");
    EXPECT_EQ(rows[5][column["verdict"]], "failed");
    EXPECT_EQ(rows[5][column["exit_carrier"]], "联通");
    EXPECT_EQ(rows[7][column["verdict"]], "unknown");
    // A spreadsheet shows the name rather than running it.
    EXPECT_EQ(rows[7][column["school"]], "'=HYPERLINK(\"http://x\")");

    // JSON Lines: one object a line, the same rows, every value as stored.
    const std::string jsonl = exportCommand("--format jsonl");
    std::vector<nlohmann::json> objects;
    for (const std::string& line : lines(jsonl)) objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 7u);
    EXPECT_EQ(objects[6]["school"], "=HYPERLINK(\"http://x\")");
    // The raw body is a JSON text inside a JSON string. After parsing the outer object the inner
    // escapes must still be there, just as they were stored.
    EXPECT_EQ(objects[6]["raw_body"], "{\"school\":\"=HYPERLINK(\\\"http://x\\\")\"}");
    EXPECT_EQ(objects[3]["id"], 4);
    EXPECT_EQ(objects[3]["received_at"], "2026-03-03T04:00:00.000+08:00");
    // Report 3 has a space after the school's name. Its key is still that of report 1, which is
    // what groups the two as one school.
    EXPECT_EQ(objects[2]["school_key"], objects[0]["school_key"]);
    // Both formats must give a report the same verdict; rows is one ahead because of its header.
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(objects[i]["verdict"], rows[i + 1][column["verdict"]]) << i;
}

TEST_F(ExportTest, NamesThatANulBeforeASignWouldMakeFormulasAreDefusedInEveryCsv) {
    using namespace std::string_literals;
    startService();
    const std::string session = login();
    // Sent as JSON escapes, stored as the bytes they stand for; a spreadsheet drops the NUL.
    const struct {
        // The backslash is doubled for C++, so the request carries the six characters of the JSON
        // escape and not a NUL byte.
        std::string sent;
        // The s suffix makes a std::string of the literal's full length; as a plain C string the
        // expected text would end at its first NUL. The last name has a NUL but no formula sign
        // after it, so it gets no apostrophe.
        std::string cell;
    } names[] = {
        {"\\u0000=1+1", "'\0=1+1"s},
        {"\\u0000\\u0000@SUM(A1)", "'\0\0@SUM(A1)"s},
        {" \\u0000-2", "' \0-2"s},
        {"\\u0000plain", "\0plain"s},
    };
    Client agent(base());
    for (const auto& n : names)
        ASSERT_EQ(agent.post("/api/client_submit", reportBody(n.sent)).status, 200) << n.sent;
    // The two files name the school's column differently, one in English and one in Chinese.
    const struct {
        const char* path;
        const char* column;
    } downloads[] = {{"/admin/export.csv", "school"}, {"/admin/schools.csv", "学校"}};
    for (const auto& [path, column] : downloads) {
        const Fetched csv = fetch(base() + path, withHeader(session));
        ASSERT_EQ(csv.status, 200) << path;
        ASSERT_EQ(csv.body.substr(0, 3), "\xEF\xBB\xBF") << path;
        const auto rows = parseCSV(csv.body.substr(3));
        ASSERT_FALSE(rows.empty()) << path;
        const std::size_t school = static_cast<std::size_t>(
            std::find(rows[0].begin(), rows[0].end(), column) - rows[0].begin());
        // A column that is not found gives an index equal to the row's size, so this stops the
        // test before the rows are read out of range.
        ASSERT_LT(school, rows[0].size()) << path << ": " << csv.body.substr(0, 300);
        // A set, because the two downloads need not list the names in the same order.
        std::set<std::string> cells;
        for (std::size_t i = 1; i < rows.size(); ++i) cells.insert(rows[i][school]);
        for (const auto& n : names) EXPECT_EQ(cells.count(n.cell), 1u) << path << ": " << n.sent;
    }
}

TEST_F(ExportTest, HttpOneZeroAndHeadGetTheStreamedExportWhole) {
    // About 2 MB of route text, so the reply cannot be over after one small block; the size check
    // below confirms it.
    seedMany(dbPath, 2000, 1000);  // a few blocks
    startService();
    const std::string session = login();
    const std::string expected = exportCommand("");
    ASSERT_GT(expected.size(), std::size_t{1} << 20);
    FetchOptions old;
    old.headers = {session};
    // HTTP/1.0 has no chunked coding, so the end of the body is marked by closing the connection,
    // and the reply may not announce chunks.
    old.http10 = true;
    const Fetched closeDelimited = fetch(base() + "/admin/export.csv", old);
    EXPECT_EQ(closeDelimited.code, CURLE_OK);
    EXPECT_FALSE(closeDelimited.header("Transfer-Encoding: chunked"));
    EXPECT_TRUE(closeDelimited.body == expected);
    FetchOptions head;
    head.headers = {session};
    // The same request without its body; the status must be what a GET would get.
    head.head = true;
    const Fetched headers = fetch(base() + "/admin/export.csv", head);
    EXPECT_EQ(headers.status, 200);
    EXPECT_TRUE(headers.body.empty());
    // After a chunked reply the connection serves the next request.
    CURL* kept = curl_easy_init();
    // libcurl counts the new connections of the last transfer: 1 for the first request and 0 for
    // the next two. A server that closed after the chunks, or left bytes behind, would break this.
    for (int i = 0; i < 3; ++i) {
        const Fetched r = fetch(base() + "/admin/export.csv", withHeader(session), kept);
        EXPECT_EQ(r.code, CURLE_OK);
        EXPECT_TRUE(r.body == expected);
        long connections = -1;
        curl_easy_getinfo(kept, CURLINFO_NUM_CONNECTS, &connections);
        EXPECT_EQ(connections, i == 0 ? 1 : 0) << "request " << i;
    }
    curl_easy_cleanup(kept);
}

// Adds requests with a bearer token to the seven seeded reports. A test writes its token file
// before it starts the service with it.
class ApiTest : public FilteredExportTest {
  protected:
    // An empty token sends no Authorization header at all, which is a different case from a wrong
    // token.
    Fetched api(const std::string& path, const std::string& token) {
        FetchOptions o;
        if (!token.empty()) o.headers = {"Authorization: Bearer " + token};
        return fetch(base() + path, o);
    }
    // Parses without exceptions: a body that is not JSON gives a discarded value, so the test
    // fails at its checks instead of being thrown out of.
    nlohmann::json json(const Fetched& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.header("Content-Type: application/json")) << r.headers;
        return nlohmann::json::parse(r.body, nullptr, false);
    }
};

TEST_F(ApiTest, TokensAreCheckedAndFailuresCountAsFailedLogins) {
    const std::string alpha = tokenLine(kAlpha, "nightly export");
    const std::string beta = tokenLine(kBeta, "dashboard");
    // 64 hex digits, a space, the 14 characters of the name and the newline.
    ASSERT_EQ(alpha.size(), 64u + 1 + 14 + 1) << alpha;
    // alpha already ends its line, so the added newline makes an empty one. The file thus has a
    // comment and a blank line, and both tokens must still be accepted.
    writeFile(tokenFile, "# scripts\n" + alpha + "\n" + beta);
    startService({"--api-token-file", tokenFile});

    // A request without a token is asked for one but does not count as a failure; the count below
    // starts with the first wrong token.
    const Fetched missing = api("/api/v1/schools", "");
    EXPECT_EQ(missing.status, 401);
    EXPECT_TRUE(missing.header("WWW-Authenticate: Bearer realm=\"netcheck\"")) << missing.headers;
    EXPECT_EQ(json(api("/api/v1/schools", kAlpha))["total"], 3);
    EXPECT_EQ(api("/api/v1/schools", kBeta).status, 200);

    const Fetched wrong = api("/api/v1/schools", std::string(64, 'c'));  // failure 1
    EXPECT_EQ(wrong.status, 401);
    EXPECT_TRUE(
        wrong.header("WWW-Authenticate: Bearer realm=\"netcheck\", error=\"invalid_token\""));
    // A line taken out of the file refuses its token from the next request on.
    writeFile(tokenFile, beta);
    EXPECT_EQ(api("/api/v1/schools", kAlpha).status, 401);  // failure 2
    EXPECT_EQ(api("/api/v1/schools", kBeta).status, 200);
    // Three more failures make five: then even a valid token is refused, and the staff
    // login with them, for the rest of 15 minutes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(api("/api/v1/reports", kAlpha).status, 401);
    const Fetched locked = api("/api/v1/schools", kBeta);
    EXPECT_EQ(locked.status, 429);
    // 15 minutes are 900 seconds.
    EXPECT_TRUE(locked.header("Retry-After: 900"));
    const std::string form = "password=" + kPassword;
    FetchOptions loginForm;
    loginForm.headers = {"Origin: " + base()};
    loginForm.form = &form;
    // The password is right, so the refusal can only come from the failures counted with the API's
    // tokens.
    EXPECT_EQ(fetch(base() + "/admin/login", loginForm).status, 429);
}

TEST_F(ApiTest, TokenFilesAndTokensOthersCouldReadOrGuessAreRefused) {
    // A file others may read refuses the start, naming it.
    writeFile(tokenFile, tokenLine(kAlpha, "x"), 0644);
    // Started directly, because this process is expected to exit and not to serve.
    CollectorProcess refused;
    ASSERT_TRUE(startCollector(refused,
                               {"--listen", "127.0.0.1:0", "--cert", certFile(), "--key", keyFile(),
                                "--db", dbPath, "--api-token-file", tokenFile},
                               dir.path));
    const ExitStatus exit = waitForExit(refused, 10s);
    EXPECT_TRUE(exit.exited && exit.code != 0);
    // The message must name both the file and its mode, which is what an operator needs to put it
    // right.
    EXPECT_NE(readFile(refused.stderrPath).find(tokenFile + " has mode 0644"), std::string::npos)
        << readFile(refused.stderrPath);
    // hash-token takes only long tokens of bearer-token characters.
    for (const std::string& token :
         {std::string("short"), std::string(40, 'a') + " b", std::string(40, 'a') + "\xE4\xB8\xAD"})
        EXPECT_EQ(tokenLine(token, "x"), "") << token;
    // A token must also have a name; the good token alone is not enough.
    EXPECT_EQ(tokenLine(kAlpha, ""), "");
    // A line that is no hash and name refuses the start too.
    writeFile(tokenFile, "not-a-hash someone\n");
    CollectorProcess badLine;
    ASSERT_TRUE(startCollector(badLine,
                               {"--listen", "127.0.0.1:0", "--cert", certFile(), "--key", keyFile(),
                                "--db", dbPath, "--api-token-file", tokenFile},
                               dir.path));
    EXPECT_TRUE(waitForExit(badLine, 10s).exited);
    // The message gives the number of the bad line, so it can be found in a longer file.
    EXPECT_NE(readFile(badLine.stderrPath).find("line 1"), std::string::npos)
        << readFile(badLine.stderrPath);
}

TEST_F(ApiTest, ReportPagesVisitEveryReportOnceAsTheyArrive) {
    writeFile(tokenFile, tokenLine(kAlpha, "pager"));
    startService({"--api-token-file", tokenFile});
    struct Case {
        std::string filter;
        std::set<long long> ids;
    };
    // Reports posted while the pages are read (in the last case) come after those already
    // there, once.
    const std::vector<Case> cases = {{"limit=2&verdict=mismatch", {1, 2, 3}},
                                     {"limit=1&q=%E4%B8%80%E4%B8%AD", {1, 2, 3, 4}},
                                     {"limit=3", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
    Client submitter(base());
    int posted = 0;
    for (const Case& c : cases) {
        // A multiset keeps repeats, so a report that came on two pages can be told at the end.
        std::multiset<long long> seen;
        std::string next = "0";
        // 100 pages is far more than any case needs; the limit ends the loop when a next that does
        // not advance would keep it going.
        for (int page = 0; page < 100 && next != "null"; ++page) {
            const nlohmann::json reply =
                json(api("/api/v1/reports?" + c.filter + "&after=" + next, kAlpha));
            ASSERT_TRUE(reply["reports"].is_array());
            // 3 is the largest limit among the cases.
            EXPECT_LE(reply["reports"].size(), 3u);
            for (const auto& r : reply["reports"]) {
                seen.insert(r["id"].get<long long>());
                // Date and time with milliseconds take 23 characters, as in
                // 2026-03-03T04:00:00.000; what follows is the offset.
                EXPECT_EQ(r["received_at"].get<std::string>().substr(23), "+08:00");
            }
            // The next value goes back as after; null says that there is nothing further and ends
            // the loop.
            next =
                reply["next"].is_null() ? "null" : std::to_string(reply["next"].get<long long>());
            // After the second page ids 1 to 6 have been read. The three new reports become 8, 9
            // and 10, so the third page brings 7, 8 and 9 and the fourth brings 10. The counter
            // makes this happen once.
            if (c.filter == "limit=3" && page == 1 && posted == 0) {
                for (; posted < 3; ++posted)
                    EXPECT_EQ(submitter.post("/api/client_submit", reportBody("新学校")).status,
                              200);
            }
        }
        EXPECT_EQ(next, "null") << c.filter;
        EXPECT_EQ(std::set<long long>(seen.begin(), seen.end()), c.ids) << c.filter;
        // With the sets equal, an equal size means that no id was seen twice.
        EXPECT_EQ(seen.size(), c.ids.size()) << c.filter << ": a report came twice";
    }
}

TEST_F(ApiTest, SchoolsResolversAndAResolverAcrossSchoolsAsJson) {
    writeFile(tokenFile, tokenLine(kAlpha, "reader"));
    // The API without the staff pages: the page readers start for it alone.
    start("127.0.0.1:0", {"--prefix-table", prefixes, "--api-token-file", tokenFile});
    // No password file was given, so there are no staff pages, while the API answers.
    EXPECT_EQ(fetch(base() + "/admin/").status, 404);
    const nlohmann::json schools = json(api("/api/v1/schools?sort=school&dir=asc", kAlpha));
    ASSERT_EQ(schools["schools"].size(), 3u);
    std::map<std::string, nlohmann::json> byName;
    for (const auto& s : schools["schools"]) byName[s["name"].get<std::string>()] = s;
    ASSERT_EQ(byName.count("第一中学"), 1u) << schools.dump();
    const nlohmann::json& first = byName["第一中学"];
    // Reports 1 to 4, the one with the space after its name included: three mismatches and one ok.
    EXPECT_EQ(first["reports"], 4);
    EXPECT_EQ(first["verdicts"]["mismatch"], 3);
    EXPECT_EQ(first["verdicts"]["ok"], 1);
    // Report 4 is the latest by time, 20:00Z on March 2, shown in local time.
    EXPECT_EQ(first["last_at"], "2026-03-03T04:00:00.000+08:00");
    EXPECT_EQ(byName["实验小学"]["verdicts"]["failed"], 2);
    const nlohmann::json filtered = json(api("/api/v1/schools?verdict=failed", kAlpha));
    ASSERT_EQ(filtered["schools"].size(), 1u);
    EXPECT_EQ(filtered["schools"][0]["name"], "实验小学");
    // A page at a time through the cursor lists each school once, in the order of the whole
    // list, for every sort (ties included: several schools share counts) and filter.
    for (const std::string& sort :
         std::vector<std::string>{"triage", "school", "reports", "last", "ok", "mismatch", "failed",
                                  "unknown", "exits"}) {
        for (const std::string& query : std::vector<std::string>{
                 "sort=" + sort, "sort=" + sort + "&dir=asc", "sort=" + sort + "&verdict=mismatch",
                 "sort=" + sort + "&from=2026-03-01&to=2026-03-31"}) {
            std::vector<std::string> whole, paged;
            const nlohmann::json list = json(api("/api/v1/schools?" + query, kAlpha));
            for (const auto& row : list["schools"])
                whole.push_back(row["key"].get<std::string>());
            std::string cursor;
            // Three schools at one a page need three pages; the bound of ten stops a cursor that
            // goes round in circles, and the comparison below then shows the repeats.
            for (int page = 0; page < 10; ++page) {
                // The cursor is passed back just as it came, with the same sort and filter as the
                // page before it.
                const nlohmann::json j = json(api("/api/v1/schools?limit=1&" + query +
                                                      (cursor.empty() ? "" : "&cursor=" + cursor),
                                                  kAlpha));
                for (const auto& row : j["schools"]) paged.push_back(row["key"].get<std::string>());
                if (j["next_cursor"].is_null()) break;
                cursor = j["next_cursor"].get<std::string>();
            }
            // Order counts here as well as content, so a tie broken differently between pages
            // shows up as a swap, a gap or a repeat.
            EXPECT_EQ(paged, whole) << query;
        }
    }

    const nlohmann::json school =
        json(api("/api/v1/school?name=%E7%AC%AC%E4%B8%80%E4%B8%AD%E5%AD%A6", kAlpha));
    EXPECT_EQ(school["key"], first["key"]);
    std::map<std::string, nlohmann::json> resolvers;
    for (const auto& r : school["resolvers"]) resolvers[r["server"].get<std::string>()] = r;
    ASSERT_EQ(resolvers.size(), 2u) << school.dump();
    EXPECT_EQ(resolvers["10.0.0.53"]["verdicts"]["mismatch"], 3);
    // Report 4 used another resolver than the other three, so the school has two, each with its
    // own verdicts.
    EXPECT_EQ(resolvers["10.0.0.54"]["verdicts"]["ok"], 1);

    const nlohmann::json resolver = json(api("/api/v1/resolver?address=10.0.0.53", kAlpha));
    std::set<std::string> using53;
    for (const auto& s : resolver["schools"]) using53.insert(s["name"].get<std::string>());
    EXPECT_EQ(using53, (std::set<std::string>{"第一中学", "=HYPERLINK(\"http://x\")"}));
    EXPECT_EQ(resolver["reports"], 4);

    for (const char* missing : {"/api/v1/school?name=nowhere", "/api/v1/nothing-here"}) {
        const Fetched r = api(missing, kAlpha);
        EXPECT_EQ(r.status, 404) << missing;
        EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).contains("error")) << r.body;
    }
    EXPECT_EQ(api("/api/v1/reports?verdict=bogus", kAlpha).status, 400);
}

TEST_F(ApiTest, EveryBadParameterIsRefusedWith400InJson) {
    writeFile(tokenFile, tokenLine(kAlpha, "strict"));
    startService({"--api-token-file", tokenFile});
    // A bad value is never taken as the default: a script's typo would read as a real answer.
    const char* const bad[] = {
        "/api/v1/schools?limit=abc",
        "/api/v1/schools?limit=0",
        "/api/v1/schools?limit=-3",
        "/api/v1/schools?limit=1001",
        "/api/v1/schools?limit=",
        "/api/v1/schools?limit=1e3",
        "/api/v1/schools?offset=-1",
        "/api/v1/schools?offset=x",
        "/api/v1/schools?offset=10001",
        "/api/v1/resolver?address=10.0.0.54&after=x",
        "/api/v1/resolver?address=10.0.0.54&limit=0",
        "/api/v1/resolver?address=10.0.0.54&after=3&before=9",
        "/api/v1/schools?sort=bogus",
        "/api/v1/schools?sort=",
        "/api/v1/schools?dir=up",
        "/api/v1/schools?cursor=abc",
        "/api/v1/schools?cursor=1.4g",
        "/api/v1/schools?cursor=1.4",
        "/api/v1/schools?cursor=1.34&offset=2",
        "/api/v1/schools?from=2026-13-01",
        "/api/v1/reports?after=abc",
        "/api/v1/reports?after=-1",
        "/api/v1/reports?limit=abc",
        "/api/v1/reports?limit=99999999999999999999",
        "/api/v1/reports?verdict=bogus",
        "/api/v1/school?report=abc",
        "/api/v1/school?report=0",
        "/api/v1/school",
        "/api/v1/school?name=",
        "/api/v1/resolver?address=bogus",
        "/api/v1/resolver",
        "/api/v1/resolver?address=10.0.0.53%25eth0",
        "/api/v1/resolver?address=fe80::1%25",
        "/api/v1/resolver?address=10.0.0.256",
    };
    // The list goes one step past the limits, as with limit 1001 and offset 10001, and also has
    // empty values, signs, exponents, numbers too large for an integer, parameters that exclude
    // each other, and required ones left out.
    for (const char* path : bad) {
        const Fetched r = api(path, kAlpha);
        EXPECT_EQ(r.status, 400) << path << ": " << r.body.substr(0, 200);
        EXPECT_TRUE(r.header("Content-Type: application/json")) << path << ": " << r.headers;
        // The refusal must itself be an object with an error text, so a script can read it in the
        // same way as an answer.
        const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"].is_string())
            << path << ": " << r.body.substr(0, 200);
    }
    // The edges of what is allowed still answer.
    const struct {
        // The highest values allowed stand here, limit 1000 and offset 10000. A 404 in this list
        // means that the value was understood and nothing was found under it, in contrast to the
        // 400 for a value that makes no sense.
        const char* path;
        long status;
    } good[] = {
        {"/api/v1/schools?limit=1000&offset=0&sort=exits&dir=asc", 200},
        {"/api/v1/schools?offset=99", 200},
        {"/api/v1/schools?offset=10000", 200},
        {"/api/v1/resolver?address=10.0.0.54&limit=1000&after=0", 200},
        {"/api/v1/reports?after=0&limit=1", 200},
        {"/api/v1/school?report=9007199254740992", 404},
        {"/api/v1/resolver?address=10.0.0.54", 200},
        {"/api/v1/resolver?address=10.0.0.99", 404},
        {"/api/v1/resolver?address=fe80::1%25eth0", 404},
        {"/api/v1/resolver?address=2001:db8::53", 404},
    };
    for (const auto& g : good) EXPECT_EQ(api(g.path, kAlpha).status, g.status) << g.path;
    const nlohmann::json one = json(api("/api/v1/schools?limit=1&sort=school&dir=desc", kAlpha));
    ASSERT_EQ(one["schools"].size(), 1u) << one.dump();
    // One of three schools was returned, so the next page starts at offset 1.
    EXPECT_EQ(one["next_offset"], 1);
}

TEST_F(ApiTest, OtherMethodsAndUnknownPathsBelowApiAreAnsweredInJson) {
    writeFile(tokenFile, tokenLine(kAlpha, "methods"));
    startService({"--api-token-file", tokenFile});
    const std::string form = "x=1";
    // With a form the request is a POST, without one a GET. An empty allow means that the header
    // is not checked.
    const struct {
        std::string path;
        const std::string* form;
        long status;
        std::string allow;
    } cases[] = {
        {"/api/v1/schools", &form, 405, "GET, HEAD"},
        {"/api/client_submit", nullptr, 405, "POST"},
        {"/api/ip", &form, 405, "GET, HEAD"},
        {"/api/nothing", nullptr, 404, ""},
    };
    for (const auto& c : cases) {
        FetchOptions o;
        // The token is valid, so the refusals are about the method or the path and not about who
        // asks.
        o.headers = {"Authorization: Bearer " + kAlpha};
        o.form = c.form;
        const Fetched r = fetch(base() + c.path, o);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_TRUE(r.header("Content-Type: application/json")) << c.path << ": " << r.headers;
        EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).contains("error")) << r.body;
        if (!c.allow.empty()) {
            EXPECT_TRUE(r.header("Allow: " + c.allow)) << r.headers;
        }
    }
    // The staff pages' refusals stay as they were.
    EXPECT_FALSE(fetch(base() + "/nothing").header("Content-Type: application/json"));
}

TEST_F(ApiTest, ValidTokensSentInParallelAfterWrongOnesAreNeverHeldBack) {
    writeFile(tokenFile, tokenLine(kAlpha, "parallel"));
    startService({"--api-token-file", tokenFile});
    const std::string wrong(64, 'd');
    // ASSERT, because the rest depends on exactly four failures being counted: one fewer and the
    // fifth below would not lock, one more and the parallel requests would be refused.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(api("/api/v1/reports?limit=1", wrong).status, 401);
    // One failure short of the limit: 64 clients at once, a few requests each on its
    // connection, every one with the valid token.
    std::vector<std::map<long, int>> counts(64);
    // Each thread writes to its own map in counts, which does not change size any more, so no lock
    // is needed; the maps are added up after the joins.
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        clients.emplace_back([&, i] {
            // A libcurl handle may not be used by two threads at once. Keeping one per thread also
            // puts its eight requests on one connection where the server allows it.
            CURL* handle = curl_easy_init();
            FetchOptions o;
            o.headers = {"Authorization: Bearer " + kAlpha};
            for (int n = 0; n < 8; ++n)
                ++counts[i][fetch(base() + "/api/v1/reports?limit=1", o, handle).status];
            curl_easy_cleanup(handle);
        });
    }
    for (std::thread& c : clients) c.join();
    std::map<long, int> all;
    for (const auto& c : counts) {
        for (const auto& [status, n] : c) all[status] += n;
    }
    // 64 clients times 8 requests. A single 401 or 429 would show as a further entry, and so would
    // a failed transfer, with status 0.
    EXPECT_EQ(all, (std::map<long, int>{{200, 512}}));
    // The fifth failure still locks the client out, the valid token too.
    EXPECT_EQ(api("/api/v1/reports?limit=1", wrong).status, 401);
    EXPECT_EQ(api("/api/v1/reports?limit=1", kAlpha).status, 429);
}

}  // namespace
}  // namespace collector_test
