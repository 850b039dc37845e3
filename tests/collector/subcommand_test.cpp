// The command line's subcommands: --help lists them, the old spellings run them as before, and
// hash-password --output writes a password file the packaged service can read.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "collector_fixture.h"
#include "collector_run.h"

namespace collector_test {
namespace {

using netcheck::test::ChildOptions;

// Runs the real collector as a child process and judges it by its exit code, stdout, stderr and
// the files it leaves. The first test feeds one config file and some stdin text through a table of
// spellings, then looks closer at the few whose output the table cannot pin down. The second
// overwrites one password file twice, has check-config read it, and then uses its last content as
// the baseline that refused runs must leave alone. Its steps therefore depend on their order.
constexpr const char* kPassword = "a staff password, long enough\n";

ChildOptions withStdin(const std::string& text) {
    ChildOptions options;
    options.stdinText = text;
    return options;
}

TEST(CommandLineOptions, HelpListsTheSubcommandsAndEverySpellingRunsThem) {
    const Outcome help = runCollector({"--help"});
    EXPECT_EQ(help.code, 0);
    // The leading newline and two spaces tie each name to the start of its own help line, and the
    // trailing space keeps a longer name from matching.
    for (const char* line : {"\nSubcommands:\n", "\n  check-config ", "\n  hash-password ",
                             "\n  export ", "\n  hash-token "})
        EXPECT_NE(help.out.find(line), std::string::npos) << line << help.out;

    TempDir dir;
    const std::string conf = dir.path + "/collector.conf";
    writeFile(conf, "listen = \"127.0.0.1:0\"\ncert = \"" + certFile() + "\"\nkey = \"" +
                        keyFile() + "\"\ndb = \"" + dir.path + "/reports.db\"\n");
    struct Case {
        std::vector<std::string> args;
        std::string stdinText;
        // An empty string matches whatever was printed, so the hash-token row checks the exit code
        // alone; its output is looked at after the loop.
        std::string expected;  // at the start of stdout
    };
    const std::string token(40, 't');
    const Case cases[] = {
        {{"check-config", "--config", conf}, "", "database "},
        {{"--config", conf, "check-config"}, "", "database "},
        {{"--check-config", "--config", conf}, "", "database "},
        {{"--config", conf, "--check-config"}, "", "database "},
        {{"hash-password"}, kPassword, "pbkdf2-sha256$"},
        {{"--hash-password"}, kPassword, "pbkdf2-sha256$"},
        {{"hash-token", "nightly"}, token + "\n", ""},
        // export's own options, not the service's: it reads its arguments itself.
        {{"export", "--help"}, "", "Write every stored report"},
    };
    for (const Case& c : cases) {
        std::string spelled;
        for (const std::string& arg : c.args) spelled += arg + " ";
        SCOPED_TRACE(spelled);
        const Outcome run = runCollector(c.args, withStdin(c.stdinText));
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // prefix test: "database " further down the output would give npos, not 0.
        EXPECT_EQ(run.out.rfind(c.expected, 0), 0u) << run.out;
    }
    const Outcome hashed = runCollector({"hash-token", "nightly"}, withStdin(token + "\n"));
    EXPECT_NE(hashed.out.find(" nightly\n"), std::string::npos) << hashed.out;
    const Outcome exported = runCollector({"export", "--help"});
    EXPECT_NE(exported.out.find("--since"), std::string::npos) << exported.out;
    // Finding --since but not --listen shows that the help came from export itself and not from
    // the service's option list.
    EXPECT_EQ(exported.out.find("--listen"), std::string::npos) << exported.out;
    const Outcome unknown = runCollector({"bogus", "--config", conf});
    // An unknown argument exits with 2, whereas the refusals in the next test exit with 1.
    EXPECT_EQ(unknown.code, 2) << unknown.err;
    EXPECT_NE(unknown.err.find("unknown setting or argument \"bogus\""), std::string::npos)
        << unknown.err;
}

// The packaged service runs as its own account and reads the file through its group.
TEST(CommandLineOptions, HashPasswordOutputWritesAFileOfItsGroupWithMode0640) {
    TempDir dir;
    const std::string file = dir.path + "/admin-password";
    // As root the group is changed to another one; otherwise to the caller's own.
    const group* chosen = geteuid() == 0 ? getgrnam("nogroup") : getgrgid(getegid());
    ASSERT_NE(chosen, nullptr);
    // The name and id are copied at once because getgrnam and getgrgid return a pointer to static
    // storage that a later lookup may overwrite.
    const std::string groupName = chosen->gr_name;
    const gid_t gid = chosen->gr_gid;
    // Starting from mode 0644 and old text means the checks pass only if both the mode and the
    // content were changed.
    writeFile(file, "an old line that others could read\n", 0644);

    const auto expectWritten = [&](const std::string& before) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must
        // be clear too.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_gid, gid);
        const std::string text = readFile(file);
        EXPECT_EQ(text.rfind("pbkdf2-sha256$", 0), 0u) << text;
        // The first newline must be the last character, so the file holds exactly one line. Empty
        // text would also compare equal here, both sides being npos, but the prefix check above
        // rejects it.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
        EXPECT_NE(text, before);
        std::size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
            (void)entry;
            ++entries;
        }
        // Counts everything in the folder, so nothing else may be placed there before a call.
        EXPECT_EQ(entries, 1u) << "a temporary file was left";
    };
    const std::vector<std::string> args = {"hash-password", "--output", file, "--group",
                                           groupName};
    Outcome run = runCollector(args, withStdin(kPassword));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "") << "the line goes to the file alone";
    expectWritten("an old line that others could read\n");
    // Written again (a new password): replaced whole, with the same owner and mode.
    const std::string first = readFile(file);
    run = runCollector({"--hash-password", "--output", file, "--group", groupName},
                       withStdin("another staff password, long too\n"));
    EXPECT_EQ(run.code, 0) << run.err;
    expectWritten(first);
    // A start takes it as the staff password file.
    const Outcome check = runCollector({"check-config", "--listen", "127.0.0.1:0", "--cert",
                                        certFile(), "--key", keyFile(), "--db",
                                        dir.path + "/reports.db", "--admin-password-file", file});
    EXPECT_NE(check.out.find("admin password file " + file + ": usable"), std::string::npos)
        << check.out << check.err;

    struct Refusal {
        const char* name;
        std::vector<std::string> args;
        std::string password;
        std::string fault;
    };
    const Refusal refusals[] = {
        {"no such group", {"hash-password", "--output", file, "--group", "no-such-group-here"},
         kPassword, "there is no group no-such-group-here"},
        {"a short password", args, "short\n", "nothing written"},
        {"a folder that is not there",
         {"hash-password", "--output", dir.path + "/missing/password", "--group", groupName},
         kPassword, "cannot make a file beside " + dir.path + "/missing/password"},
    };
    // Taken after the second write, so each refusal is compared with the newest line.
    const std::string kept = readFile(file);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const Outcome refused = runCollector(r.args, withStdin(r.password));
        EXPECT_EQ(refused.code, 1) << refused.err;
        EXPECT_NE(refused.err.find(r.fault), std::string::npos) << refused.err;
        EXPECT_EQ(readFile(file), kept);
    }
}

}  // namespace
}  // namespace collector_test
