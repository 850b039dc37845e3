// The collector tests' shared fixture: a CA and server certificate made once, a libcurl
// client that keeps its connection, the reports table read back, and a test case that runs
// the real collector on loopback.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stored_report.h"
#include "test_ca.h"

#include "collector_process.h"
#include "first_schema.h"

namespace collector_test {

using namespace std::chrono_literals;

// ctest runs the collector's tests with NETCHECK_TEST_PASSWORD_ITERATIONS set low, so that a
// test that merely signs in hashes quickly (tests/collector/CMakeLists.txt). A test where the
// hash's real cost is the point calls this before it writes the password file and starts the
// collector, which then inherit the real count.
inline void useRealPasswordHash() {
    unsetenv("NETCHECK_TEST_PASSWORD_ITERATIONS");
}

// Made once for all tests: a CA and a server certificate for localhost/127.0.0.1/::1.
inline TempDir& certDir() {
    static TempDir dir;
    static const bool made = [] {
        netcheck::testing::writeCertificateFiles(dir.path + "/certs");
        return true;
    }();
    EXPECT_TRUE(made);
    return dir;
}
inline std::string caFile() {
    return certDir().path + "/certs/ca.pem";
}
inline std::string certFile() {
    return certDir().path + "/certs/server.pem";
}
inline std::string keyFile() {
    return certDir().path + "/certs/server.key";
}

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string contentType;
    std::string retryAfter;  // the Retry-After header's value, when there is one
    long newConnections = 0;
};

// One libcurl handle, so requests made through it share one connection where the server
// keeps it alive, as the agent's requests do.
struct Client {
    CURL* curl = curl_easy_init();
    std::string base;
    std::string ca = caFile();  // the CA the client trusts
    explicit Client(std::string baseURL) : base(std::move(baseURL)) {}
    ~Client() { curl_easy_cleanup(curl); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    static size_t collect(char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

    Reply request(const std::string& path, const std::string* postBody = nullptr,
                  const std::vector<std::string>& extraHeaders = {}) {
        Reply reply;
        curl_easy_setopt(curl, CURLOPT_URL, (base + path).c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        for (const std::string& h : extraHeaders) headers = curl_slist_append(headers, h.c_str());
        if (postBody != nullptr) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(postBody->size()));
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        }
        reply.code = curl_easy_perform(curl);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &reply.newConnections);
        const char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (type != nullptr) reply.contentType = type;
        curl_header* retry = nullptr;
        if (curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &retry) == CURLHE_OK)
            reply.retryAfter = retry->value;
        return reply;
    }
    Reply post(const std::string& path, const std::string& body,
               const std::vector<std::string>& extraHeaders = {}) {
        return request(path, &body, extraHeaders);
    }
};

// The reports as stored, each field as text: decoded from the packed body (or, for a row of
// the first schema versions, read from its columns).
struct Row {
    std::vector<std::string> columns;
};
inline const std::vector<std::string> kColumns = {
    "received_at",     "peer",   "school",      "local_ip",  "public_ip", "configured_dns",
    "interfaces_info", "routes", "outbound_if", "c4_result", "raw_body"};

inline std::vector<Row> readReports(const std::string& dbPath) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        std::string sql = "SELECT received_at, peer, body";
        for (const std::string_view c : collector::kLegacyColumns) sql += ", " + std::string(c);
        sql += " FROM reports ORDER BY id";
        const auto column = [&](int i) {
            const auto* text = static_cast<const char*>(sqlite3_column_blob(s, i));
            return text == nullptr
                       ? std::string_view()
                       : std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(s, i)));
        };
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                std::array<std::string_view, 9> legacy;
                for (int i = 0; i < 9; ++i) legacy[static_cast<size_t>(i)] = column(3 + i);
                collector::CheckedReport fields;
                std::string raw;
                Row row;
                EXPECT_TRUE(collector::readStoredReport(
                    sqlite3_column_blob(s, 2), static_cast<size_t>(sqlite3_column_bytes(s, 2)),
                    legacy, fields, raw));
                row.columns = {std::string(column(0)), std::string(column(1))};
                for (std::string& f : fields.fields) row.columns.push_back(std::move(f));
                row.columns.push_back(std::move(raw));
                rows.push_back(std::move(row));
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

inline std::string reportBody(const std::string& school, const std::string& routes = "") {
    return R"j({"school":")j" + school + R"j(","local_ip":"10.1.2.3","public_ip":"203.0.113.7",)j" +
           R"j("configured_dns":"10.0.0.53, 10.0.0.54","interfaces_info":"en0: 10.1.2.3",)j" +
           R"j("routes":")j" + routes + R"j(","outbound_if":"en0 (10.1.2.3)",)j" +
           R"j("c4_result":"10.0.0.1 (未知)"})j";
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text.substr(start, end - start));
    }
    return out;
}

// "METHOD PATH STATUS PEER" of an access-log line ("TIME PEER METHOD PATH STATUS BYTES MS
// "AGENT""), for comparing what was logged without its times and sizes.
inline std::string requestOf(const std::string& line) {
    std::vector<std::string> f;
    for (std::size_t start = 0, end = 0; f.size() < 5 && end != std::string::npos;
         start = end + 1) {
        end = line.find(' ', start);
        f.push_back(line.substr(start, end == std::string::npos ? end : end - start));
    }
    if (f.size() < 5) return line;
    // Appended one by one: a chain of + trips GCC 12's -Wrestrict false positive.
    std::string out = f[2];
    for (const std::size_t i : {3u, 4u, 1u}) out.append(" ").append(f[i]);
    return out;
}

class CollectorTest : public ::testing::Test {
  protected:
    TempDir dir;
    CollectorProcess process;
    std::string dbPath = dir.path + "/reports.db";
    int port = 0;
    // How long a start may take (an upgrade of a large file computes every report's facts). A
    // start that fails ends the wait at once; a busy 2-core machine takes seconds to make a
    // PostgreSQL schema.
    std::chrono::seconds listenWait = 60s;

    void start(const std::string& listen = "127.0.0.1:0",
               const std::vector<std::string>& extra = {}) {
        startInto(process, listen, extra);
    }
    void startInto(CollectorProcess& into, const std::string& listen = "127.0.0.1:0",
                   const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--listen", listen,    "--cert", certFile(),
                                         "--key",    keyFile(), "--db",   dbPath};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(startCollector(into, args, dir.path));
        port = waitUntilListening(into, listenWait);
        ASSERT_NE(port, 0) << readFile(into.stderrPath);
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
    std::string stdoutText() const { return readFile(process.stdoutPath); }
    std::string stderrText() const { return readFile(process.stderrPath); }
    // The metrics listener's port, from the "metrics on http://ADDR:PORT/metrics" line.
    // The service says it just after "listening on", which the start waits for: a busy machine
    // may run the test in between, so the line is waited for (a start without it ends at 10 s).
    int metricsPort() const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const std::string err = stderrText();
            const std::size_t at = err.find("/metrics");
            const std::size_t colon = at == std::string::npos ? at : err.rfind(':', at);
            if (colon != std::string::npos) return std::atoi(err.c_str() + colon + 1);
            if (std::chrono::steady_clock::now() > deadline) return 0;
            std::this_thread::sleep_for(20ms);
        }
    }
};

}  // namespace collector_test
