/*
 * Loads or probes what the options name and gathers the result as faults, warnings and
 * descriptions. loadResources runs the helpers one after another; a fault is recorded and the next
 * helper still runs, so one pass can report several problems. Helpers that return a string use the
 * empty string for "no problem", and Loading::note sorts each result into the outcome. The
 * certificate and the lists are kept in Resources for the caller, while passwords, tokens and the
 * session key are loaded only to see that they can be. The mode decides how the databases and the
 * time zone are treated.
 */
#include "resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "diagnosis/local_time.h"
#include "storage/schema.h"
#include "storage/sql_connection.h"
#include "staff/auth/admin_auth.h"
#include "staff/auth/admin_sessions.h"
#include "staff/auth/api_tokens.h"
#include "storage/store_probe.h"

namespace collector {

namespace {

// "reports.db" lies in "." and "/var/lib/reports.db" in "/var/lib". "/reports.db" needs its own
// case, since cutting at the slash would leave an empty path.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file the service makes at start when it is missing: its folder must take it.
std::string cannotMakeIn(const std::string& path, const char* what) {
    const std::string folder = folderOf(path);
    // Making a file takes write and search permission on its folder. access answers for the real
    // user of the process, so a check speaks for the start only when both run as the same user.
    if (access(folder.c_str(), W_OK | X_OK) == 0) return "";
    return std::string(what) + " " + path + " is missing and cannot be made in " + folder + ": " +
           std::strerror(errno);
}

// The database as a start would take it: an SQLite file of a schema this collector knows, or
// none yet in a folder it may write.
std::string databaseProblem(const std::string& path) {
    // A server source is not a file path, so it is dealt with before stat.
    if (sqlServerSource(path)) {
        std::string error;
        const SqlConnectionPtr conn = openSqlConnection(path, SqlAccess::ReadWrite, error);
        if (conn == nullptr) return error;
        // What the start would refuse: a role that may not write, a schema newer than this.
        const std::string why = storeWriteProblem(*conn, std::chrono::seconds(10));
        if (why.empty()) return "";
        return "cannot use database " + path + ": " + why +
               (why == kCannotCheck ? " (" + conn->error + ")" : "");
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return cannotMakeIn(path, "database");
        return "cannot use database " + path + ": " + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) return "database " + path + " is not a regular file";
    // The connection below is opened read-only and would not show that the file cannot be written,
    // so that is asked here.
    if (access(path.c_str(), R_OK | W_OK) != 0)
        return "cannot use database " + path + ": " + std::strerror(errno);
    std::string error;
    const SqlConnectionPtr db = openSqlConnection(path, SqlAccess::ReadOnly, error);
    if (db == nullptr) return "cannot read database " + path + ": " + error;
    SqlRows version;
    // SQLite may put off reading a file until the first statement, so this query can also turn up
    // a file that is not a database.
    if (!sqlRun(*db, "PRAGMA user_version", {}, &version) || version.rows.empty())
        return "cannot read database " + path + ": " + db->error;
    const long long found = sqlRowInt(version, 0, 0);
    // Only a newer schema is refused; an equal or older version passes.
    if (found > kSchemaVersion) {
        return "database " + path + " has schema version " + std::to_string(found) +
               ", newer than this collector's " + std::to_string(kSchemaVersion);
    }
    return "";
}

// The session key as loadSessionKey would take it, without making it.
std::string sessionKeyProblem(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link to nothing counts as present and is left to
    // loadSessionKey, as is a failure other than ENOENT.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return cannotMakeIn(path, "session key");
    std::string key;
    std::string error;
    return loadSessionKey(path, key, error) ? "" : error;
}

// Records a fault or, on success, what the file holds.
struct Loading {
    LoadOutcome& outcome;
    // Callers build both texts before ok is known, and only the one that applies is kept. An empty
    // description records nothing on success.
    bool note(bool ok, const std::string& error, const std::string& description) {
        if (!ok) outcome.faults.push_back(error);
        else if (!description.empty()) outcome.described.push_back(description);
        return ok;
    }
};

void loadCertificate(const Options& options, Resources& out, Loading& loading) {
    if (options.certFile.empty() || options.keyFile.empty()) return;
    // loadTlsContext is given no options, so the paths and ciphers must be in out.tls before the
    // call.
    out.tls.certFile = options.certFile;
    out.tls.keyFile = options.keyFile;
    out.tls.ciphers = options.tlsCiphers;
    std::string error;
    if (!loadTlsContext(out.tls, error)) {
        loading.note(false, error, "");
        return;
    }
    // One reading of the clock serves both the description and the renewal warning, so the two
    // cannot disagree about the time.
    const long long now = std::time(nullptr);
    const CertificateFacts facts = currentCertificate(out.tls);
    loading.note(true, "",
                 "certificate " + options.certFile + " and key " + options.keyFile + ": they match; " +
                     describeCertificate(facts, now));
    if (std::string warning = renewalWarning(options.certFile, facts, now); !warning.empty())
        loading.outcome.warnings.push_back(std::move(warning));
}

void loadLists(const Options& options, Resources& out, Loading& loading) {
    std::string error;
    if (!options.prefixTableFile.empty()) {
        // Built apart and handed to out only once it has loaded; after a failure out.prefixes
        // stays as it was.
        auto table = std::make_shared<PrefixTable>();
        std::vector<std::string> errors;
        if (loadPrefixTable(options.prefixTableFile, *table, errors)) {
            std::string text = "prefix table " + options.prefixTableFile + ": " +
                               std::to_string(table->size) + " blocks";
            for (const auto& [label, blocks] : blocksPerLabel(*table))
                text += "\n  " + label + ": " + std::to_string(blocks);
            loading.outcome.described.push_back(text);
            out.prefixes = std::move(table);
        }
        // Runs whether or not the table loaded: a line in errors is a fault either way.
        for (const std::string& line : errors) loading.outcome.faults.push_back(line);
    }
    if (!options.aliasFile.empty()) {
        // The load must be a statement of its own: the description reads the alias count, and C++
        // does not fix the order in which arguments are evaluated. The resolvers below are loaded
        // the same way.
        const bool ok = loadSchoolAliases(options.aliasFile, out.aliases, error);
        loading.note(ok, error,
                     "alias file " + options.aliasFile + ": " +
                         std::to_string(out.aliases.byKey.size()) + " aliases");
    }
    if (!options.publicResolversFile.empty()) {
        const bool ok = loadPublicResolvers(options.publicResolversFile, out.publicResolvers, error);
        loading.note(ok, error,
                     "public resolvers " + options.publicResolversFile + ": " +
                         std::to_string(out.publicResolvers.byAddress.size()) + " addresses");
    }
}

// The downloads folder: there, and a folder the service may read.
void checkDownloads(const Options& options, Loading& loading) {
    if (options.downloadsDir.empty()) return;
    struct stat st {};
    // Read permission lists the folder and search permission reaches the files in it, so both are
    // asked for.
    const bool folder = stat(options.downloadsDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                        access(options.downloadsDir.c_str(), R_OK | X_OK) == 0;
    loading.note(folder,
                 "downloads folder " + options.downloadsDir + " is not a folder it may read",
                 "downloads folder " + options.downloadsDir + ": readable");
}

// The staff pages' and the API's secrets, read by the functions their start uses.
void loadSecrets(const Options& options, Loading& loading) {
    std::string error;
    if (!options.adminPasswordFile.empty()) {
        AdminSessions sessions;
        // note takes error by reference and reads it after the load has run, so the call can stand
        // among the arguments here.
        loading.note(loadPasswordFile(sessions, options.adminPasswordFile, error), error,
                     "admin password file " + options.adminPasswordFile + ": usable");
    }
    // Staff accounts need the session key even when no password file is given.
    if (!options.adminPasswordFile.empty() || options.staffAccounts) {
        const std::string keyFile = sessionKeyPath(options);
        const std::string problem =
            keyFile.empty() ? std::string(kNoSessionKeyFolder) : sessionKeyProblem(keyFile);
        loading.note(problem.empty(), problem, "session key " + keyFile + ": usable");
    }
    if (!options.apiTokenFile.empty()) {
        ApiTokens tokens;
        const bool ok = loadTokenFile(tokens, options.apiTokenFile, error);
        // The description is built even after a failed load, so the token list is looked into only
        // when ok is true.
        loading.note(ok, error,
                     "API token file " + options.apiTokenFile + ": " +
                         std::to_string(ok ? tokens.tokens->size() : 0) + " tokens");
    }
}

}  // namespace

// Messages come out in the order of the steps below. Success is an empty faults list; out may be
// partly filled when there are faults.
LoadOutcome loadResources(const Options& options, LoadMode mode, Resources& out) {
    LoadOutcome outcome;
    Loading loading{outcome};
    std::string error;
    // A check's connection attempt says what is wrong with the URI.
    if (mode == LoadMode::Start && sqlServerSource(options.dbFile)) {
        const std::string problem = sqlSourceProblem(options.dbFile);
        loading.note(problem.empty(), problem, "");
    }
    // A start does not probe the database here; for a server source it has only looked at the URI
    // above.
    if (mode == LoadMode::Check && !options.dbFile.empty()) {
        const std::string problem = databaseProblem(options.dbFile);
        loading.note(problem.empty(), problem, "database " + options.dbFile + ": usable");
    }
    if (!options.dbRead.empty() && sqlServerSource(options.dbRead)) {
        // The replica is only read: it must take a connection (a check), and hold no password.
        std::string problem = sqlSourceProblem(options.dbRead);
        // Tried only when the source itself has no problem. The returned connection is dropped,
        // and problem alone tells whether it could be opened.
        if (problem.empty() && mode == LoadMode::Check)
            openSqlConnection(options.dbRead, SqlAccess::ReadOnly, problem);
        // The prefix makes this error text non-empty even when all is well, so ok must come from
        // problem itself. At a start the empty description leaves no line.
        loading.note(problem.empty(), "--db-read: " + problem,
                     mode == LoadMode::Check ? "replica " + options.dbRead + ": reachable" : "");
    }
    loadCertificate(options, out, loading);
    loadLists(options, out, loading);
    loadSecrets(options, loading);
    checkDownloads(options, loading);
    // Only a start may change the zone of the process; a check uses the call that just looks it
    // up. Both report through error.
    const bool zone = mode == LoadMode::Start ? useTimeZone(options.timeZone, error)
                                              : checkTimeZone(options.timeZone, error);
    loading.note(zone, error,
                 std::string("time zone: ") +
                     (options.timeZone.empty() ? "the machine's" : options.timeZone.c_str()));
    return outcome;
}

}  // namespace collector
