// The certificate and key as the start, a reload (SIGHUP) and check-config take them: a key
// others may read is refused, an expired certificate is refused, one ending within 30 days is
// loaded with a warning, and its end is a metric.
#include <openssl/pem.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <thread>

#include "collector_fixture.h"
#include "collector_run.h"

namespace collector_test {
namespace {

namespace fs = std::filesystem;
using netcheck::testing::Validity;

constexpr long kDay = 24 * 3600;

// Gives the certificate's end in Unix seconds, the unit of the metric it is compared with, or 0 if
// the file cannot be opened, read as PEM or its end converted.
long long notAfterOf(const std::string& certPath) {
    std::FILE* file = std::fopen(certPath.c_str(), "r");
    if (file == nullptr) return 0;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    std::tm tm{};
    const bool ok = cert != nullptr && ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1;
    X509_free(cert);
    // ASN1_TIME_to_tm fills tm in UTC, so timegm is needed; mktime would shift the result by the
    // local time zone.
    return ok ? static_cast<long long>(timegm(&tm)) : 0;
}

// The collector gets the same two paths throughout a test; install() swaps the contents behind
// them, so a running process can meet a new certificate on SIGHUP with its arguments unchanged.
class TlsFilesTest : public CollectorTest {
  protected:
    std::string cert = dir.path + "/live.pem";
    std::string key = dir.path + "/live.key";

    // The served files become those of a fresh certificate with this validity.
    void install(Validity validity, const std::string& name) {
        const std::string made = dir.path + "/" + name;
        netcheck::testing::writeCertificateFiles(made, {}, validity);
        // Certificate and key are replaced one after the other and do not match in between, so
        // SIGHUP may be sent only after install() returns.
        fs::copy_file(made + "/server.pem", cert, fs::copy_options::overwrite_existing);
        fs::copy_file(made + "/server.key", key, fs::copy_options::overwrite_existing);
    }
    std::vector<std::string> args() const {
        return {"--listen", "127.0.0.1:0", "--cert", cert, "--key", key, "--db", dbPath};
    }
    Outcome check() const {
        std::vector<std::string> a = args();
        a.insert(a.begin(), "--check-config");
        return runCollector(a);
    }
    void startServing(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> a = args();
        a.insert(a.end(), extra.begin(), extra.end());
        ASSERT_TRUE(startCollector(process, a, dir.path));
        port = waitUntilListening(process, listenWait);
        ASSERT_NE(port, 0) << stderrText();
    }
    // SIGHUP, then the reload's line: "reloaded certificate" or "reload failed".
    std::string reload(int count) {
        // count is the total of reloads since the process started, not since the last call,
        // because the earlier lines stay in stderrText(): the first call passes 1, the next 2.
        // With too low a count an old line would be returned at once.
        kill(process.pid, SIGHUP);
        for (int i = 0; i < 250; ++i) {
            const std::string now = stderrText();
            std::size_t n = 0;
            // Both outcomes begin with "reload", so one search counts them; "reloaded" counts
            // once, as the search resumes one character after each match.
            for (std::size_t at = 0; (at = now.find("reload", at)) != std::string::npos; ++at) ++n;
            if (n >= static_cast<std::size_t>(count)) return now.substr(now.rfind("reload"));
            std::this_thread::sleep_for(20ms);
        }
        // After 250 waits of 20 ms, about 5 seconds, the empty text makes the caller's find()
        // fail.
        return "";
    }
};

TEST_F(TlsFilesTest, AKeyOthersMayReadOrChangeIsRefusedAtStartReloadAndCheck) {
    install({}, "good");
    // Three of these modes let others read; 0660 gives others nothing and is refused for its group
    // write bit, since 0640 passes below.
    const mode_t refused[] = {0644, 0604, 0666, 0660};
    for (const mode_t mode : refused) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        SCOPED_TRACE(octal);
        chmod(key.c_str(), mode);
        const std::string fault = "key " + key + " has mode " + octal;
        const Outcome checked = check();
        EXPECT_EQ(checked.code, 1) << checked.out << checked.err;
        EXPECT_NE(checked.err.find(fault), std::string::npos) << checked.err;
        const Outcome started = runCollector(args());
        EXPECT_EQ(started.code, 1) << started.err;
        EXPECT_NE(started.err.find(fault), std::string::npos) << started.err;
        EXPECT_EQ(started.err.find("listening"), std::string::npos) << started.err;
    }
    // Group read stays allowed: the packaged service reads its key through group ssl-cert.
    chmod(key.c_str(), 0640);
    const Outcome shared = check();
    EXPECT_EQ(shared.code, 0) << shared.out << shared.err;

    chmod(key.c_str(), 0600);
    startServing();
    // One process serves the whole loop, so the count runs on: 1 to 4 for the refused modes and 5
    // for the accepted one at the end.
    int reloads = 0;
    for (const mode_t mode : refused) {
        chmod(key.c_str(), mode);
        const std::string line = reload(++reloads);
        EXPECT_NE(line.find("reload failed, keeping the certificate in use: key " + key +
                            " has mode"),
                  std::string::npos)
            << line;
    }
    Client client(base());
    client.ca = dir.path + "/good/ca.pem";
    EXPECT_EQ(client.request("/api/ip").status, 200) << "the key in use stays";
    chmod(key.c_str(), 0640);
    EXPECT_NE(reload(++reloads).find("reloaded certificate"), std::string::npos) << stderrText();
}

TEST_F(TlsFilesTest, AnExpiredCertificateIsRefusedAndOneEndingWithin30DaysIsWarned) {
    struct Case {
        const char* name;
        Validity validity;
        bool refused;
        bool warned;
    };
    // The cases stand on both sides of the 30-day limit of 2592000 seconds: 29 days and an hour is
    // 2509200 and warns, 31 days is 2678400 and does not.
    const Case cases[] = {
        {"expired two days ago", {-30 * kDay, -2 * kDay}, true, false},
        {"ends in ten days", {-kDay, 10 * kDay}, false, true},
        {"ends in 29 days", {-kDay, 29 * kDay + 3600}, false, true},
        {"ends in 31 days", {-kDay, 31 * kDay}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.validity, c.name);
        const std::string warning = "warning: certificate " + cert + " expires on";
        const Outcome checked = check();
        if (c.refused) {
            EXPECT_EQ(checked.code, 1) << checked.out << checked.err;
            EXPECT_NE(checked.err.find("certificate " + cert + " expired on"), std::string::npos)
                << checked.err;
            const Outcome started = runCollector(args());
            EXPECT_EQ(started.code, 1) << started.err;
            EXPECT_NE(started.err.find("certificate " + cert + " expired on"), std::string::npos)
                << started.err;
            continue;
        }
        EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("for localhost, 127.0.0.1, ::1; valid until "),
                  std::string::npos)
            << checked.out;
        // Comparing with c.warned checks both ways: the warning must also be absent for the 31-day
        // certificate. A warning leaves the exit code at 0.
        EXPECT_EQ(checked.err.find(warning) != std::string::npos, c.warned) << checked.err;
    }
}

TEST_F(TlsFilesTest, TheCertificatesEndIsLoggedAndAMetricAndAnExpiredOneIsNotReloaded) {
    install({-kDay, 10 * kDay}, "soon");
    // Read now, as the next install() overwrites the file. The check for more than 0 matters
    // because gauge() also gives 0 when the metric is missing, and two failures would then compare
    // equal.
    const long long soon = notAfterOf(cert);
    ASSERT_GT(soon, 0);
    startServing({"--metrics-listen", "0"});
    const std::string err = stderrText();
    EXPECT_NE(err.find("certificate " + cert + " for localhost, 127.0.0.1, ::1; valid until"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("warning: certificate " + cert + " expires on"), std::string::npos) << err;
    const std::string metrics = "http://127.0.0.1:" + std::to_string(metricsPort()) + "/metrics";
    const auto gauge = [&] {
        const std::string body = Client("").request(metrics).body;
        // The leading newline ties the match to the start of a line, so the name inside a # HELP
        // or # TYPE line does not count; the trailing space marks where the value begins.
        const std::string name = "\nnetcheck_collector_certificate_expiry_timestamp_seconds ";
        const std::size_t at = body.find(name);
        return at == std::string::npos ? 0LL : std::atoll(body.c_str() + at + name.size());
    };
    EXPECT_EQ(gauge(), soon);

    install({}, "renewed");
    const long long renewed = notAfterOf(cert);
    EXPECT_NE(reload(1).find("reloaded certificate"), std::string::npos) << stderrText();
    EXPECT_EQ(gauge(), renewed);

    install({-30 * kDay, -kDay}, "expired");
    EXPECT_NE(reload(2).find("reload failed, keeping the certificate in use: certificate " +
                             cert + " expired on"),
              std::string::npos)
        << stderrText();
    // The file on disk now holds the expired certificate, so the metric must follow the one in
    // use, not the path.
    EXPECT_EQ(gauge(), renewed);
}

}  // namespace
}  // namespace collector_test
