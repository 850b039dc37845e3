// DEPLOYMENT.md's TLS to the database: a server with a certificate of the test's CA, and the
// collector's URI with sslmode=verify-full. With sslrootcert= naming the CA it connects over
// TLS and stores; without it, an account with no certificates in its home (the service's has
// no home at all) is refused at start rather than connecting unchecked.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "collector_run.h"
#include "store_fixture.h"

namespace collector_test {
namespace {

TEST_F(CollectorTest, VerifyFullNeedsTheCaNamedBySslrootcertAndThenStoresOverTls) {
    netcheck::test::PgServer pg;  // its own cluster: TLS is switched on for it alone
    if (!pg.available()) GTEST_SKIP() << pg.skipReason();
    ASSERT_TRUE(pg.start()) << pg.error();
    const std::string tls = pg.folder() + "/tls";
    netcheck::testing::writeCertificateFiles(tls);
    // The server's key is the cluster's account's alone, as PostgreSQL requires.
    struct stat owner {};
    ASSERT_EQ(::stat(pg.folder().c_str(), &owner), 0);
    for (const char* name : {"", "/server.pem", "/server.key", "/ca.pem"})
        ASSERT_EQ(::chown((tls + name).c_str(), owner.st_uid, owner.st_gid), 0) << name;
    ::chmod(tls.c_str(), 0755);
    ::chmod((tls + "/ca.pem").c_str(), 0644);
    bool ok = false;
    // One statement each: psql -c runs several in one transaction, which ALTER SYSTEM refuses.
    for (const std::string& sql :
         {"ALTER SYSTEM SET ssl_cert_file = '" + tls + "/server.pem'",
          "ALTER SYSTEM SET ssl_key_file = '" + tls + "/server.key'",
          std::string("ALTER SYSTEM SET ssl = on"), std::string("SELECT pg_reload_conf()")}) {
        const std::string out = pg.psql(sql, &ok);
        ASSERT_TRUE(ok) << sql << ": " << out;
    }

    // The reload is the postmaster's to take: new sessions say when it has.
    for (int i = 0; i < 100 && pg.psql("SHOW ssl", &ok) != "on\n"; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(pg.psql("SHOW ssl", &ok), "on\n");

    const std::string verified = pg.uri() + "&sslmode=verify-full";
    const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--cert",
                                           certFile(), "--key",       keyFile()};
    // No sslrootcert, and a home without ~/.postgresql/root.crt.
    std::vector<std::string> without = args;
    without.insert(without.end(), {"--db", verified});
    netcheck::test::ChildOptions home;
    home.environment = {"HOME=" + dir.path};
    const Outcome refused = runCollector(without, home);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("root certificate file"), std::string::npos) << refused.err;

    dbPath = verified + "&sslrootcert=" + tls + "/ca.pem";
    ASSERT_NO_FATAL_FAILURE(start());
    Client client(base());
    EXPECT_EQ(client.post("/api/client_submit", reportBody("over-tls")).status, 200)
        << stderrText();
    EXPECT_EQ(pg.psql("SELECT count(*) FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid)"
                      " WHERE a.application_name = 'netcheck-collector' AND NOT s.ssl",
                      &ok),
              "0\n");
    EXPECT_NE(pg.psql("SELECT count(*) FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid)"
                      " WHERE a.application_name = 'netcheck-collector' AND s.ssl",
                      &ok),
              "0\n");
}

}  // namespace
}  // namespace collector_test
