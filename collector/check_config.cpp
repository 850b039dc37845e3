#include "check_config.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diagnosis/local_time.h"
#include "diagnosis/prefix_table.h"
#include "diagnosis/public_resolvers.h"
#include "diagnosis/school_name.h"
#include "server/tls_context.h"
#include "storage/pg_schema.h"
#include "storage/schema.h"
#include "storage/sqlite_handles.h"
#include "views/admin_auth.h"
#include "views/admin_sessions.h"
#include "views/secret_file.h"

namespace collector {

namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file the service makes at start when it is missing: its folder must take it.
std::string cannotMakeIn(const std::string& path, const char* what) {
    const std::string folder = folderOf(path);
    if (access(folder.c_str(), W_OK | X_OK) == 0) return "";
    return std::string(what) + " " + path + " is missing and cannot be made in " + folder + ": " +
           std::strerror(errno);
}

// The database as a start would take it: an SQLite file of a schema this collector knows, or
// none yet in a folder it may write.
std::string databaseProblem(const std::string& path) {
    if (isPostgresUri(path)) {
        std::string error;
        const PgConnection conn = connectPostgres(path, error);
        return error;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return cannotMakeIn(path, "database");
        return "cannot use database " + path + ": " + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) return "database " + path + " is not a regular file";
    if (access(path.c_str(), R_OK | W_OK) != 0)
        return "cannot use database " + path + ": " + std::strerror(errno);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Database db(raw);
    sqlite3_stmt* statement = nullptr;
    if (rc != SQLITE_OK ||
        sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &statement, nullptr) != SQLITE_OK)
        return "cannot read database " + path + ": " + sqlite3_errmsg(raw);
    Statement version(statement);
    if (sqlite3_step(statement) != SQLITE_ROW)
        return "cannot read database " + path + ": " + sqlite3_errmsg(raw);
    const int found = sqlite3_column_int(statement, 0);
    if (found > kSchemaVersion) {
        return "database " + path + " has schema version " + std::to_string(found) +
               ", newer than this collector's " + std::to_string(kSchemaVersion);
    }
    return "";
}

// The session key as loadSessionKey would take it, without making it.
std::string sessionKeyProblem(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return cannotMakeIn(path, "session key");
    std::string key;
    std::string error;
    return loadSessionKey(path, key, error) ? "" : error;
}

}  // namespace

int checkConfiguration(const Options& options, const std::vector<std::string>& settingFaults) {
    std::vector<std::string> faults = settingFaults;
    const auto check = [&](bool ok, const std::string& error) {
        if (!ok) faults.push_back(error);
        return ok;
    };
    std::string error;
    if (!options.certFile.empty() && !options.keyFile.empty()) {
        TlsContexts tls;
        tls.certFile = options.certFile;
        tls.keyFile = options.keyFile;
        tls.ciphers = options.tlsCiphers;
        if (check(loadTlsContext(tls, error), error))
            std::printf("certificate %s and key %s: they match\n", options.certFile.c_str(),
                        options.keyFile.c_str());
    }
    if (!options.dbFile.empty()) {
        const std::string problem = databaseProblem(options.dbFile);
        if (check(problem.empty(), problem))
            std::printf("database %s: usable\n", options.dbFile.c_str());
    }
    if (!options.prefixTableFile.empty()) {
        PrefixTable table;
        std::vector<std::string> errors;
        if (loadPrefixTable(options.prefixTableFile, table, errors)) {
            std::printf("prefix table %s: %zu blocks\n", options.prefixTableFile.c_str(),
                        table.size);
            for (const auto& [label, blocks] : blocksPerLabel(table))
                std::printf("  %s: %zu\n", label.c_str(), blocks);
        }
        faults.insert(faults.end(), errors.begin(), errors.end());
    }
    if (!options.adminPasswordFile.empty()) {
        AdminSessions sessions;
        if (check(loadPasswordFile(sessions, options.adminPasswordFile, error), error))
            std::printf("admin password file %s: usable\n", options.adminPasswordFile.c_str());
        const std::string keyFile = sessionKeyPath(options);
        const std::string problem =
            keyFile.empty() ? std::string(kNoSessionKeyFolder) : sessionKeyProblem(keyFile);
        if (check(problem.empty(), problem))
            std::printf("session key %s: usable\n", keyFile.c_str());
    }
    if (!options.aliasFile.empty()) {
        SchoolAliases aliases;
        if (check(loadSchoolAliases(options.aliasFile, aliases, error), error))
            std::printf("alias file %s: %zu aliases\n", options.aliasFile.c_str(),
                        aliases.byKey.size());
    }
    if (!options.publicResolversFile.empty()) {
        PublicResolvers resolvers;
        if (check(loadPublicResolvers(options.publicResolversFile, resolvers, error), error))
            std::printf("public resolvers %s: %zu addresses\n", options.publicResolversFile.c_str(),
                        resolvers.byAddress.size());
    }
    if (check(checkTimeZone(options.timeZone, error), error))
        std::printf("time zone: %s\n",
                    options.timeZone.empty() ? "the machine's" : options.timeZone.c_str());
    for (const std::string& fault : faults)
        std::fprintf(stderr, "netcheck-collector: %s\n", fault.c_str());
    if (faults.empty()) {
        std::printf("configuration OK\n");
        return 0;
    }
    std::printf("%zu fault%s in the configuration\n", faults.size(), faults.size() == 1 ? "" : "s");
    return 1;
}

}  // namespace collector
