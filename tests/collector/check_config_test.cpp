// netcheck-collector --check-config through the real binary: a good configuration is described
// and exits 0; a bad one has every one of its faults named and exits 1, and makes nothing.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "collector_fixture.h"
#include "collector_run.h"

namespace collector_test {
namespace {

using netcheck::test::ChildOptions;
using netcheck::test::ChildProcess;

// Each test writes a configuration into its own temporary directory, runs the real collector on
// it, and compares the exit code and the text of both output streams. Descriptions of what was
// loaded and the fault count are looked for on stdout, the faults themselves on stderr. Some tests
// then run the same file without --check-config, to see that a start refuses it too.
class CheckConfigTest : public ::testing::Test {
  protected:
    // Declared before conf and db, whose initializers read dir.path; members are initialized in
    // declaration order.
    TempDir dir;
    std::string conf = dir.path + "/collector.conf";
    std::string db = dir.path + "/reports.db";

    // The four required settings, then extra lines.
    void writeConfig(const std::string& extra, const std::string& key = keyFile()) {
        // The extra text follows the db line's newline, so it has to consist of whole lines. Tests
        // that loop call this again for the same path and rely on the new text replacing the old.
        writeFile(conf, "listen = \"127.0.0.1:0\"\ncert = \"" + certFile() + "\"\nkey = \"" + key +
                            "\"\ndb = \"" + db + "\"\n" + extra);
    }
    // Gets the hash from the collector's own --hash-password mode, with the password given on
    // stdin, so the file has the form the collector itself writes. It returns a value, which rules
    // out the ASSERT macros; a failed wait is recorded and the test goes on.
    std::string passwordFile() {
        const std::string path = dir.path + "/admin-password";
        ChildOptions options;
        options.stdinText = "a staff password, long enough\n";
        ChildProcess hash({COLLECTOR_BINARY, "--hash-password"}, options);
        EXPECT_TRUE(hash.wait(std::chrono::seconds(30)));
        writeFile(path, hash.out(), 0600);
        return path;
    }
};

TEST_F(CheckConfigTest, AGoodConfigurationExitsZeroAndCountsTheBlocksPerLabel) {
    // Neither the comment nor the header, here in mixed case, counts as a block. That leaves
    // three: two for 电信, one of them IPv6, and one for 联通, which are the numbers expected in the
    // output below.
    writeFile(dir.path + "/prefixes.csv",
              "# the carriers' blocks\nCIDR,Label,note\n203.0.113.0/24,电信,main\n"
              "198.51.100.0/24,联通,\n2001:db8::/32,电信,v6\n");
    writeFile(dir.path + "/aliases.csv", "alias,school\n北大,北京大学\n");
    writeFile(dir.path + "/resolvers.csv", "address,name\n8.8.8.8,Google\n");
    // The share is written as a percentage with a space before the sign, a form that must be
    // accepted as well as a plain fraction.
    writeConfig("prefix-table = \"" + dir.path + "/prefixes.csv\"\nalias-file = \"" + dir.path +
                "/aliases.csv\"\npublic-resolvers = \"" + dir.path +
                "/resolvers.csv\"\ntimezone = \"Asia/Shanghai\"\nadmin-password-file = \"" +
                passwordFile() +
                "\"\nflag-window-days = 14\nflag-min-mismatches = 5\nflag-min-share = \"60 %\"\n");
    const Outcome run = runCollector({"--check-config", "--config", conf});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    // The first string spans several lines, so it also fixes the order of the labels and their
    // indentation.
    for (const std::string& expected :
         {"prefix table " + dir.path + "/prefixes.csv: 3 blocks\n  电信: 2\n  联通: 1\n",
          std::string("certificate "), "alias file " + dir.path + "/aliases.csv: 1 aliases",
          "public resolvers " + dir.path + "/resolvers.csv: 1 addresses",
          std::string("time zone: Asia/Shanghai"), std::string("configuration OK\n")}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
    // A check makes nothing: neither the database nor the session key that a start would make.
    EXPECT_FALSE(std::filesystem::exists(db));
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/admin-session.key"));
}

TEST_F(CheckConfigTest, EachBadConfigurationHasEveryFaultNamedAndExitsOne) {
    TempDir other;
    // A second, complete certificate set. Its key is well formed but belongs to another
    // certificate, so the mismatch is the fault that gets reported.
    netcheck::testing::writeCertificateFiles(other.path);
    writeFile(dir.path + "/bad-prefixes.csv",
              "cidr,label\n203.0.113.0/24,电信\n203.0.113.7/24,电信\n\n198.51.100.0/24,\n");
    writeFile(dir.path + "/bad-resolvers.csv", "address,name\nnot-an-address,Google\n");
    // The mode is what this file is refused for: its case lists three faults, and none of them is
    // about the content.
    writeFile(dir.path + "/open-key", std::string(32, 'k'), 0644);
    struct Case {
        const char* name;
        std::string config;  // after the four required lines
        std::vector<std::string> faults;
        // A case that gives no key gets the one matching the certificate; the last case overrides
        // it.
        std::string key = keyFile();
    };
    // The first case has eight bad lines and eight expected faults, so a bad setting must not end
    // the check of those after it. The second does the same across files, with two faults from a
    // single table.
    const Case cases[] = {
        {"settings out of range or of the wrong form",
         "threads = 0\nflag-min-share = 1.5\nflag-window-days = 0\nflag-min-mismatches = many\n"
         "db-max-size = lots\ntimezone = \"Mars/Olympus\"\nsubmit-rate = -1\nbogus = 1\n",
         {"--threads \"0\" is not a whole number from 1 to 256",
          "--flag-min-share \"1.5\" is not a share from 0 to 1",
          "--flag-window-days \"0\" is not a whole number from 1 to 365",
          "--flag-min-mismatches \"many\" is not a whole number",
          "--db-max-size \"lots\" is not a size", "unknown time zone \"Mars/Olympus\"",
          "--submit-rate \"-1\" is not a number from 0", "unknown setting or argument \"bogus\""}},
        {"the files the settings name",
         "prefix-table = \"" + dir.path + "/bad-prefixes.csv\"\nalias-file = \"" + dir.path +
             "/missing-aliases.csv\"\npublic-resolvers = \"" + dir.path +
             "/bad-resolvers.csv\"\nadmin-password-file = \"" + dir.path + "/missing-password\"\n",
         {"prefix table " + dir.path + "/bad-prefixes.csv:3: 203.0.113.7/24 has host bits set",
          "prefix table " + dir.path + "/bad-prefixes.csv:5: no label: \"198.51.100.0/24,\"",
          dir.path + "/missing-aliases.csv", dir.path + "/bad-resolvers.csv:2",
          dir.path + "/missing-password"}},
        {"a key that is not the certificate's, a session key others may read",
         "admin-password-file = \"" + dir.path + "/admin-password\"\nsession-key-file = \"" +
             dir.path + "/open-key\"\nmetrics-listen = \"192.0.2.1:9464\"\n",
         {"session key " + dir.path + "/open-key has mode 0644",
          "--metrics-listen 192.0.2.1 is not a loopback address",
          "key " + other.path + "/server.key does not match certificate " + certFile()},
         other.path + "/server.key"},
    };
    // The last case names this password file and does not list it as a fault, so it must exist
    // before the loop. The second case names a different path, which is left missing.
    passwordFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig(c.config, c.key);
        const Outcome run = runCollector({"--check-config", "--config", conf});
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        for (const std::string& fault : c.faults)
            EXPECT_NE(run.err.find(fault), std::string::npos) << fault << "\n" << run.err;
        // The total guards against faults nobody listed: with eight expected, a ninth message
        // would change the number and fail the case.
        EXPECT_NE(run.out.find(std::to_string(c.faults.size()) + " faults in the configuration"),
                  std::string::npos)
            << run.out << run.err;
    }
    // Without the required settings, the rest is still checked.
    writeFile(conf, "flag-min-share = \"150%\"\n");
    const Outcome bare = runCollector({"--check-config", "--config", conf});
    EXPECT_EQ(bare.code, 1);
    for (const char* fault : {"--listen is required", "--cert is required", "--key is required",
                              "--db is required", "--flag-min-share \"150%\" is not a share"})
        EXPECT_NE(bare.err.find(fault), std::string::npos) << fault << "\n" << bare.err;
}

// The check and the start share one loader: a token file the start refuses, the check refuses
// with the same words, and one the start takes, the check describes.
TEST_F(CheckConfigTest, ATokenFileIsJudgedAsTheStartJudgesIt) {
    const std::string tokens = dir.path + "/api-tokens";
    // Sixty-four hex digits have the form of a SHA-256 hash, which is enough here because no token
    // is ever presented.
    const std::string line = std::string(64, 'a') + " reports-script\n";
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        std::string fault;  // "": taken
    };
    const Case cases[] = {
        {"readable by others", line, 0644, "API token file " + tokens + " has mode 0644"},
        {"writable by its group", line, 0620, "API token file " + tokens + " has mode 0620"},
        {"a malformed line", line + "not-a-hash name\n", 0600, tokens + ": line 2 is not"},
        {"a good file", "# scripts\n" + line, 0600, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is the same in each round, so the mode has to take effect on a file that
        // already exists. Otherwise the 0600 cases would still carry the mode of an earlier one.
        writeFile(tokens, c.text, c.mode);
        writeConfig("api-token-file = \"" + tokens + "\"\n");
        const Outcome check = runCollector({"--check-config", "--config", conf});
        if (c.fault.empty()) {
            EXPECT_EQ(check.code, 0) << check.out << check.err;
            EXPECT_NE(check.out.find("API token file " + tokens + ": 1 tokens"), std::string::npos)
                << check.out;
            // An accepted file is not tried with a start, which would go on serving instead of
            // exiting with a code to compare.
            continue;
        }
        EXPECT_EQ(check.code, 1) << check.out << check.err;
        EXPECT_NE(check.err.find(c.fault), std::string::npos) << check.err;
        EXPECT_EQ(check.out.find("configuration OK"), std::string::npos) << check.out;
        // The same configuration file without --check-config. The refusal has to come before the
        // collector reports that it is listening.
        const Outcome start = runCollector({"--config", conf});
        EXPECT_EQ(start.code, 1) << start.err;
        EXPECT_NE(start.err.find(c.fault), std::string::npos) << start.err;
        EXPECT_EQ(start.err.find("listening"), std::string::npos) << start.err;
    }
}

TEST_F(CheckConfigTest, ADatabaseOfANewerSchemaIsRefusedWithoutBeingChanged) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    // Opening alone leaves no database content on disk, since SQLite writes lazily. Setting
    // user_version writes the header, where the collector then finds the 99.
    sqlite3_exec(handle, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    // No extra settings, so the schema version is the one thing wrong with this configuration.
    writeConfig("");
    const Outcome run = runCollector({"--check-config", "--config", conf});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("database " + db + " has schema version 99"), std::string::npos)
        << run.err;
}

TEST_F(CheckConfigTest, AStartRefusesATableWithBadLinesNamingEachOfThem) {
    writeFile(dir.path + "/prefixes.csv", "203.0.113.7/24,电信\n198.51.100.0/24,联通,x\nbad,y\n");
    writeConfig("prefix-table = \"" + dir.path + "/prefixes.csv\"\n");
    // A plain start this time. It has to end by itself with code 1, since a table with bad lines
    // is refused as a whole rather than used for its good ones.
    const Outcome run = runCollector({"--config", conf});
    EXPECT_EQ(run.code, 1);
    const std::string table = "prefix table " + dir.path + "/prefixes.csv:";
    EXPECT_NE(run.err.find(table + "1: 203.0.113.7/24 has host bits set"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(table + "3: \"bad\" is not a CIDR block"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(table + "2:"), std::string::npos) << "a third column is allowed";
    EXPECT_EQ(run.err.find("listening"), std::string::npos);
}

}  // namespace
}  // namespace collector_test
