// Request framing as RFC 9112 has it, sent byte for byte over TLS: one way to find where a
// body ends, one Host, chunked bodies read exactly, and HEAD answered for every GET route.
#include <csignal>

#include "collector_fixture.h"
#include "raw_tls.h"

namespace collector_test {
namespace {

// Sent after a reply that keeps the connection: answered only if the server read the first
// request's body to its exact end.
const std::string kFollowUp = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Codes the body as two chunks, so that a server has to join pieces. A body "abcde" becomes "2",
// "ab", "3", "cde" and the closing "0", each line ended by CRLF. The body needs at least two
// bytes: with fewer, the first half is empty and its size 0 would end the body at once.
std::string chunked(const std::string& body) {
    const std::size_t half = body.size() / 2;
    auto chunk = [](const std::string& piece) {
        // Chunk sizes are written in hex. A 64-bit size takes at most 16 digits, which with CRLF
        // and the final null fits well within 32.
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return size + piece + "\r\n";
    };
    return chunk(body.substr(0, half)) + chunk(body.substr(half)) + "0\r\n\r\n";
}

// One request sent as it stands on a connection of its own, with the status expected and what
// should become of the connection afterwards.
struct FramingCase {
    const char* name;
    std::string request;
    int status;
    bool closes;  // the connection closes after the reply; otherwise it serves kFollowUp
};

class HttpFramingTest : public CollectorTest {
  protected:
    // The server closes connections on purpose here. Writing to one of them would raise SIGPIPE
    // and end the whole test process; ignored, it is just a failed send.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(HttpFramingTest, RefusesAmbiguousFramingAndMissingHostAndClosesTheConnection) {
    start();
    const std::string report = reportBody("framing");
    const std::string length = std::to_string(report.size());
    const std::string submit = "POST /api/client_submit HTTP/1.1\r\nHost: x\r\n";
    // A request hidden in a body: a server that misreads the framing answers it as well.
    const std::string smuggled = "GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n";
    // Where the end of the body is in doubt the answer is 400. With gzip before chunked the end
    // can be found, but the coding is not supported, hence 501. In "chunk longer than its size"
    // the third byte, "}", stands where CRLF is due; the overflowing size has more hex digits than
    // the sixteen that 64 bits hold.
    const std::vector<FramingCase> cases = {
        {"final coding not chunked", submit + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400,
         true},
        {"chunked then another coding",
         submit + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400, true},
        {"chunked twice", submit + "Transfer-Encoding: chunked, chunked\r\n\r\n" + smuggled, 400,
         true},
        {"another coding with Content-Length",
         submit + "Transfer-Encoding: gzip\r\nContent-Length: " + length + "\r\n\r\n" + report, 400,
         true},
        {"chunked with Content-Length",
         submit + "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n\r\n" +
             chunked(report),
         400, true},
        {"Content-Length with chunked",
         submit + "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(report),
         400, true},
        {"a coding before chunked",
         submit + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(report),
         501, true},
        {"Transfer-Encoding in HTTP/1.0",
         "POST /api/client_submit HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(report),
         400, true},
        {"no Host", "GET /api/ip HTTP/1.1\r\n\r\n", 400, true},
        {"two Hosts", "GET /api/ip HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
        {"Host not a host", "GET /api/ip HTTP/1.1\r\nHost: a/b@c\r\n\r\n", 400, true},
        {"chunk size not hex", submit + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         400, true},
        {"chunk size overflows",
         submit + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n{}\r\n0\r\n\r\n", 400,
         true},
        {"chunk longer than its size",
         submit + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}}\r\n0\r\n\r\n", 400, true},
        // What is sound goes on being served on the same connection.
        {"chunked report", submit + "Transfer-Encoding: chunked\r\n\r\n" + chunked(report), 200,
         false},
        {"chunked in capitals", submit + "Transfer-Encoding: Chunked\r\n\r\n" + chunked(report),
         200, false},
        {"Content-Length report", submit + "Content-Length: " + length + "\r\n\r\n" + report, 200,
         false},
        {"HTTP/1.0 needs no Host", "GET /api/ip HTTP/1.0\r\n\r\n", 200, true},
        {"Host with a port", "GET /api/ip HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", 200, false},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal ends the connection, so a case cannot go on with the one before it.
        TlsClient client;
        ASSERT_TRUE(client.connect(port, caFile()));
        ASSERT_TRUE(client.send(c.request));
        // Bytes that arrive beyond the first reply stay in this buffer, which is how a second
        // reply is noticed below.
        std::string buffer;
        const RawReply reply = readReply(client, buffer, 5000ms);
        EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
        // This depends on the connection, not on the status: the HTTP/1.0 request is answered 200
        // and still closes, since that version does not keep connections open unless asked.
        if (c.closes) {
            // Reading on to the close comes before the check for an empty buffer; checked sooner,
            // a late answer to the hidden request would be missed.
            EXPECT_TRUE(readToClose(client, buffer, 5000ms)) << "the connection stayed open";
            EXPECT_EQ(buffer, "") << "a second reply came";
        } else {
            // Had the server left part of the body unread, or taken too much, this request would
            // not be recognised and the reply would not be a 200 with "ok".
            ASSERT_TRUE(client.send(kFollowUp));
            const RawReply next = readReply(client, buffer, 5000ms);
            EXPECT_EQ(next.status, 200) << next.head;
            EXPECT_EQ(next.body, "ok");
        }
    }
    // The three accepted reports have the same body and are still stored separately. Several
    // refused requests carry a full report too, so a higher count would mean one was stored before
    // its framing was judged.
    EXPECT_EQ(readReports(dbPath).size(), 3u) << "the three sound reports are stored";
}

// Has the collector itself hash a password and writes the result to a file in the test's
// directory. The umask is set first, in the same shell, so that the file is created readable by
// its owner alone. The path goes into the command unquoted and so must hold no spaces or shell
// characters.
std::string passwordFile(const TempDir& dir) {
    const std::string path = dir.path + "/admin-password";
    // Appended one by one: a chain of + trips GCC 12's -Warray-bounds false positive.
    std::string command = "umask 077; printf 'framing-test-password\\n' | ";
    command.append(COLLECTOR_BINARY).append(" --hash-password > ").append(path);
    // The status is that of the last command in the pipe, the collector. EXPECT is used because
    // ASSERT returns without a value, which a function returning a string cannot do.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}

TEST_F(HttpFramingTest, AnswersHeadForEveryGetRouteWithTheGetHeadersAndNoBody) {
    // Port 0 lets the system choose a free port for the metrics; metricsPort() is asked for it
    // further down.
    start("127.0.0.1:0", {"--admin-password-file", passwordFile(dir), "--metrics-listen", "0"});
    // The list also has a path that does not exist and one meant for POST, so error replies have
    // to match between GET and HEAD as well.
    const std::vector<std::string> paths = {
        "/api/ip", "/healthz",           "/admin/login",  "/admin/style.css",
        "/admin/", "/admin/report?id=1", "/no/such/path", "/api/client_submit"};
    // One connection carries the whole loop, so a body sent by mistake after a HEAD would spoil
    // the reply that follows.
    TlsClient client;
    ASSERT_TRUE(client.connect(port, caFile()));
    std::string buffer;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        const RawReply get = readReply(client, buffer, 5000ms);
        ASSERT_NE(get.status, 0);
        ASSERT_TRUE(client.send("HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        // The last argument says that no body follows. Without it the reader would wait for the
        // bytes that Content-Length announces.
        const RawReply head = readReply(client, buffer, 5000ms, true);
        EXPECT_EQ(head.head, get.head);
        // The length is that of the body GET has just sent, not 0, although HEAD sends none of it.
        EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    }
    // Nothing of a HEAD reply's body was sent: the next reply starts right after its header.
    ASSERT_TRUE(client.send(kFollowUp));
    const RawReply last = readReply(client, buffer, 5000ms);
    EXPECT_EQ(last.status, 200) << last.head;
    EXPECT_EQ(last.body, "ok");

    // The Allow header names HEAD wherever GET is allowed.
    TlsClient other;
    // A second connection is needed because kFollowUp asked the server to close the first.
    ASSERT_TRUE(other.connect(port, caFile()));
    ASSERT_TRUE(other.send("DELETE /api/ip HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string rest;
    const RawReply refused = readReply(other, rest, 5000ms);
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("Allow"), "GET, HEAD");

    // The metrics port is spoken to over a bare socket without TLS, so this descriptor has to be
    // closed by hand at the end.
    const int fd = connectLoopback(metricsPort());
    ASSERT_GE(fd, 0);
    const std::string scrape = "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, scrape.data(), scrape.size(), 0), static_cast<ssize_t>(scrape.size()));
    std::string plain;
    const RawReply metrics = readReply(fd, plain, 5000ms, true);
    EXPECT_EQ(metrics.status, 200);
    // As on the main port, the length describes the body a GET would bring, so 0 would be wrong
    // even though nothing follows.
    EXPECT_NE(metrics.header("Content-Length"), "0");
    EXPECT_TRUE(waitForClose(fd, 5000ms));
    close(fd);
}

}  // namespace
}  // namespace collector_test
