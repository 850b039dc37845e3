// PgServer: a private PostgreSQL cluster for one test, made by initdb in a folder of its own,
// listening on 127.0.0.1 only (a free port, its unix socket in that folder), with a role
// "netcheck" that logs in by password over TCP. As root its binaries run as the postgres
// account (PostgreSQL refuses to run as root). The destructor stops it (pg_ctl stop -m fast,
// then SIGKILL to the postmaster's PID) and removes the folder, whatever the test did.
//
//   PgServer pg;
//   if (!pg.available()) GTEST_SKIP() << pg.skipReason();
//   ASSERT_TRUE(pg.start()) << pg.error();
//   std::string uri = pg.uri();          //
//   postgresql://netcheck@127.0.0.1:PORT/netcheck?passfile=...
//
// The system's own cluster (which Debian's package may have made) is never used.
//
// A whole test run may share one cluster: tests/support/pg_cluster.cpp starts it as a ctest
// fixture and names its folder in NETCHECK_TEST_PG_CLUSTER; adopt() uses it, and each test
// makes databases of its own there.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace netcheck::test {

class PgServer {
  public:
    PgServer();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Whether the PostgreSQL binaries (and, as root, the postgres account) are there.
    bool available() const { return skipReason_.empty(); }
    const std::string& skipReason() const { return skipReason_; }

    // initdb, then pg_ctl start (bounded); false with the reason in error().
    bool start(int maxConnections = 40);
    // A streaming standby of primary (pg_basebackup -R -X stream), in this object's folder on a
    // free port of its own, read-only until promote(); the same role and password.
    bool startStandbyOf(const PgServer& primary);
    // pg_ctl promote, waiting until it takes writes.
    bool promote();
    // Uses the running cluster that start() made in folder (another process's): this object
    // then neither stops it nor removes its folder.
    bool adopt(const std::string& folder);
    // The cluster outlives this object (a fixture's start): its folder is kept and it runs on.
    void detach() { owned_ = false; }
    const std::string& folder() const { return home_; }
    // pg_ctl stop -m mode (fast; immediate where the data is thrown away), then SIGKILL to the
    // postmaster if it is still there.
    void stop(const std::string& mode = "fast");
    bool running() const { return postmaster_ > 0; }
    // pg_ctl restart -m mode (fast, immediate), waiting until it accepts connections again.
    bool restart(const std::string& mode);
    const std::string& error() const { return error_; }

    int port() const { return port_; }
    // A libpq URI for database "netcheck" as role "netcheck", its password in a password file.
    std::string uri(const std::string& database = "netcheck") const;
    // The password file the URI names.
    const std::string& passFile() const { return passFile_; }
    // The path of one of the cluster's programs (pg_dump, pg_restore, psql...).
    std::string binary(const char* name) const { return bin(name); }
    // The server's log so far, for failure messages.
    std::string log() const;
    // Runs SQL through psql as the superuser "netcheck" on the unix socket; its output
    // (unaligned, tuples only).
    std::string psql(const std::string& sql, bool* ok = nullptr,
                     const std::string& database = "netcheck") const;

    // Runs a psql script file the same way, with psql variables (-v NAME=VALUE) set.
    std::string psqlFile(const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& variables,
                         bool* ok = nullptr, const std::string& database = "postgres") const;

  private:
    std::string bin(const char* name) const;
    std::string psqlRun(std::vector<std::string> arguments, bool* ok) const;
    std::vector<std::string> asOwner(std::vector<std::string> argv) const;
    // pg_ctl start on a free port (a few tries) of the data folder made.
    bool launch(int maxConnections);

    std::string file(const char* name) const { return home_ + "/" + name; }

    TempDir dir_{"netcheck-pg"};
    std::string home_ = dir_.path;  // the cluster's folder: dir_, or an adopted one
    bool owned_ = true;             // stopped and removed with this object
    std::string binDir_, skipReason_, error_, passFile_;
    int port_ = 0;
    int maxConnections_ = 40;
    pid_t postmaster_ = -1;
    bool root_ = false;
    uid_t ownerUid_ = 0;
    gid_t ownerGid_ = 0;
};

}  // namespace netcheck::test
