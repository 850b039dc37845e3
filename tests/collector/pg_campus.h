// The shipped PostgreSQL set-up (collector/dist/postgresql-setup.sql) run on the shared test
// cluster with names of this process's own (roles and databases are the whole cluster's), the
// two roles given passwords in a password file of the test's, as DEPLOYMENT.md has an operator
// do it: as the cluster's superuser, or as a managed service's administrator (a role with
// CREATEDB and CREATEROLE, no superuser, over TCP with its password).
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
    std::string admin;     // the role that runs the set-up: "" for the cluster's superuser
    std::string passFile;  // the roles' passwords, and the cluster's superuser's

    // The role that runs the set-up and restores (the superuser is "netcheck").
    std::string administrator() const { return admin.empty() ? "netcheck" : admin; }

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

// psql as the campus's administrator over TCP, its password from the file; output, ok set.
inline std::string psqlAsAdmin(const Campus& c, std::vector<std::string> arguments, bool& ok) {
    std::vector<std::string> argv = {c.pg->binary("psql"),
                                     "-X",
                                     "-q",
                                     "-A",
                                     "-t",
                                     "-v",
                                     "ON_ERROR_STOP=1",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(c.pg->port()),
                                     "-U",
                                     c.admin};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    netcheck::test::ChildOptions options;
    options.environment = {"PGPASSFILE=" + c.passFile};
    const netcheck::test::RunResult r =
        netcheck::test::runCommand(argv, std::chrono::seconds(60), options);
    ok = r.finished && r.exitCode == 0;
    return r.out + r.err;
}

// Runs the set-up script for db as the campus's administrator; its output, ok set.
inline std::string runSetUp(const Campus& c, const std::string& db, bool& ok) {
    if (c.admin.empty()) return c.pg->psqlFile(kSetUpScript, c.variables(db), &ok);
    std::vector<std::string> arguments = {"-d", "postgres"};
    for (const auto& [name, value] : c.variables(db)) {
        arguments.push_back("-v");
        arguments.push_back(name + "=" + value);
    }
    arguments.insert(arguments.end(), {"-f", kSetUpScript});
    return psqlAsAdmin(c, arguments, ok);
}

// Makes the campus: the set-up script, then the roles' passwords (folder: the test's own);
// managed: as an administrator role that is no superuser. false with the reason in why.
inline bool makeCampus(netcheck::test::PgServer& pg, const std::string& tag,
                       const std::string& folder, Campus& out, std::string& why,
                       bool managed = false) {
    out.pg = &pg;
    out.name = tag + std::to_string(::getpid());
    out.writer = out.name + "_writer";
    out.staff = out.name + "_staff";
    out.passFile = folder + "/pgpass";
    std::string superuser;
    std::ifstream(pg.passFile()) >> superuser;  // "*:*:*:netcheck:PASSWORD"
    {
        std::ofstream file(out.passFile);
        const std::string at = "127.0.0.1:" + std::to_string(pg.port()) + ":*:";
        file << at << out.writer << ":w-secret\n"
             << at << out.staff << ":s-secret\n"
             << at << out.name << "_admin:a-secret\n"
             << superuser << "\n";
    }
    if (::chmod(out.passFile.c_str(), 0600) != 0) {
        why = "cannot write " + out.passFile;
        return false;
    }
    bool ok = false;
    if (managed) {
        out.admin = out.name + "_admin";
        why = pg.psql("CREATE ROLE " + out.admin +
                          " LOGIN CREATEDB CREATEROLE NOSUPERUSER PASSWORD 'a-secret'",
                      &ok, "postgres");
        if (!ok) return false;
    }
    why = runSetUp(out, out.name, ok);
    if (!ok) return false;
    const std::string passwords = "ALTER ROLE " + out.writer + " PASSWORD 'w-secret'; ALTER ROLE " +
                                  out.staff + " PASSWORD 's-secret'";
    why = managed ? psqlAsAdmin(out, {"-d", "postgres", "-c", passwords}, ok)
                  : pg.psql(passwords, &ok);
    return ok;
}

}  // namespace collector_test
