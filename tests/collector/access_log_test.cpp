// The access-log line, field by field, without a server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "server/access_log.h"
#include "server/peer.h"

namespace {

using namespace std::chrono_literals;
using collector::AccessEntry;
using collector::logLine;

// 2026-05-06T07:08:09.123Z
constexpr std::chrono::system_clock::time_point kTime{std::chrono::seconds(1778051289) + 123ms};

// The time zone is process-wide state, so each test starts in UTC0 and TearDown puts back what
// saved_ read when the fixture was constructed, before SetUp changed it.
class AccessLogLine : public ::testing::Test {
  protected:
    void SetUp() override { zone("UTC0"); }
    void TearDown() override {
        if (saved_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", saved_.c_str(), 1);
        }
        tzset();
    }
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        // The C library may keep using the zone it loaded earlier until tzset reads TZ again.
        tzset();
    }
    static AccessEntry entry() {
        AccessEntry e;
        e.time = kTime;
        e.peer = collector::makePeer("::ffff:203.0.113.7", 64).text;  // a mapped address shows as IPv4
        e.method = "POST";
        e.path = "/api/client_submit";
        e.status = 200;
        e.bytesSent = 104;
        // Logged in milliseconds with three decimals: 3215 us becomes 3.215.
        e.duration = 3215us;
        e.userAgent = "netcheck/0.1.0";
        return e;
    }

  private:
    // getenv returns null for an unset variable, which std::string cannot take, so unset is kept
    // as empty.
    std::string saved_ = std::getenv("TZ") ? std::getenv("TZ") : "";
};

TEST_F(AccessLogLine, CarriesEveryFieldInOrder) {
    EXPECT_EQ(logLine(entry()),
              "2026-05-06T07:08:09.123+00:00 203.0.113.7 POST /api/client_submit "
              "200 104 3.215 \"netcheck/0.1.0\"");
}

TEST_F(AccessLogLine, WritesLocalTimeWithItsOffset) {
    struct Case {
        const char* tz;
        const char* expected;
    };
    // POSIX TZ offsets count westward, so the sign is reversed in the log: CST-8 is +08:00 and
    // 07:08 UTC becomes 15:08, while NST+3:30 gives 03:38.
    for (const Case& c : {Case{"CST-8", "2026-05-06T15:08:09.123+08:00"},
                          Case{"NST+3:30", "2026-05-06T03:38:09.123-03:30"}}) {
        zone(c.tz);
        const std::string line = logLine(entry());
        EXPECT_EQ(line.substr(0, line.find(' ')), c.expected) << c.tz;
    }
}

TEST_F(AccessLogLine, KeepsEachRequestOnOneSplittableLine) {
    struct Case {
        const char* what;
        AccessEntry e;
        const char* expected;
    };
    AccessEntry path = entry();
    // The percent sign is escaped as well, so a literal one cannot be mistaken for an escape; the
    // three UTF-8 bytes are escaped one by one.
    path.path = "/a b\n%\xe5\xad\xa6";
    AccessEntry agent = entry();
    // Spaces may stay inside the quotes, but a quote, backslash, line break or non-ASCII byte
    // becomes \x and two hex digits.
    agent.userAgent = "x\" \\\r\nfake 200 \xff";
    // Empty text fields become a dash, which keeps the number of columns constant.
    AccessEntry empty = entry();
    empty.method.clear();
    empty.path.clear();
    empty.peer.clear();
    empty.userAgent.clear();
    empty.duration = 0s;
    for (const Case& c :
         {Case{"path", path,
               "2026-05-06T07:08:09.123+00:00 203.0.113.7 POST /a%20b%0A%25%E5%AD%A6 200 104 3.215 "
               "\"netcheck/0.1.0\""},
          Case{"user agent", agent,
               "2026-05-06T07:08:09.123+00:00 203.0.113.7 POST /api/client_submit 200 104 3.215 "
               "\"x\\x22 \\x5c\\x0d\\x0afake 200 \\xff\""},
          Case{"empty fields", empty, "2026-05-06T07:08:09.123+00:00 - - - 200 104 0.000 \"-\""}}) {
        EXPECT_EQ(logLine(c.e), c.expected) << c.what;
    }
}

TEST_F(AccessLogLine, CutsALongUserAgent) {
    AccessEntry e = entry();
    e.userAgent = std::string(10000, 'a');
    const std::string line = logLine(e);
    // No earlier field of this entry holds a quote, so this takes the whole agent field, closing
    // quote included.
    const std::string logged = line.substr(line.find('"'));
    EXPECT_EQ(logged, "\"" + std::string(collector::kMaxLoggedUserAgent, 'a') + "\"");
}

}  // namespace
