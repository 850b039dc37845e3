// The shipped PostgreSQL set-up (collector/dist/postgresql-setup.sql) run on the shared test
// cluster with names of this process's own (roles and databases are the whole cluster's), the
// two roles given passwords in a password file of the test's, as DEPLOYMENT.md has an operator
// do it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "pg_server.h"

namespace collector_test {

struct Campus {
    netcheck::test::PgServer* pg = nullptr;
    std::string name;  // the database; its roles are NAME_writer and NAME_staff
    std::string writer, staff;
    std::string passFile;  // both roles' passwords, and the cluster's superuser's

    // The set-up script's variables for database db (another database for the same roles).
    std::vector<std::pair<std::string, std::string>> variables(const std::string& db) const {
        return {{"db", db}, {"collector", writer}, {"reader", staff}};
    }
    // A libpq URI as role to database db (the campus's own by default).
    std::string uri(const std::string& role, const std::string& db = "") const {
        return "postgresql://" + role + "@127.0.0.1:" + std::to_string(pg->port()) + "/" +
               (db.empty() ? name : db) + "?passfile=" + passFile;
    }
};

inline const std::string kSetUpScript =
    std::string(SOURCE_DIR) + "/collector/dist/postgresql-setup.sql";

// Runs the set-up script for db as the cluster's superuser; its output, ok set.
inline std::string runSetUp(const Campus& c, const std::string& db, bool& ok) {
    return c.pg->psqlFile(kSetUpScript, c.variables(db), &ok);
}

// Makes the campus: the set-up script, then the roles' passwords (folder: the test's own).
// false with the reason in why.
inline bool makeCampus(netcheck::test::PgServer& pg, const std::string& tag,
                       const std::string& folder, Campus& out, std::string& why) {
    out.pg = &pg;
    out.name = tag + std::to_string(::getpid());
    out.writer = out.name + "_writer";
    out.staff = out.name + "_staff";
    out.passFile = folder + "/pgpass";
    bool ok = false;
    why = runSetUp(out, out.name, ok);
    if (!ok) return false;
    why = pg.psql("ALTER ROLE " + out.writer + " PASSWORD 'w-secret'; ALTER ROLE " + out.staff +
                      " PASSWORD 's-secret'",
                  &ok);
    if (!ok) return false;
    std::string superuser;
    std::ifstream(pg.passFile()) >> superuser;  // "*:*:*:netcheck:PASSWORD"
    {
        std::ofstream file(out.passFile);
        const std::string at = "127.0.0.1:" + std::to_string(pg.port()) + ":*:";
        file << at << out.writer << ":w-secret\n"
             << at << out.staff << ":s-secret\n"
             << superuser << "\n";
    }
    why = "cannot write " + out.passFile;
    return ::chmod(out.passFile.c_str(), 0600) == 0;
}

}  // namespace collector_test
