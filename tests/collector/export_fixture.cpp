// The large export database, made once for a test run as a ctest fixture: "make FILE" seeds it
// in the first schema (export_seed.h) and moves it to FILE whole; "remove FILE" deletes it.
// The export tests find it through NETCHECK_TEST_EXPORT_DB, which ctest sets to the same FILE,
// and each upgrades a copy of its own.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "export_seed.h"

namespace {

// A database of one file: the write-ahead log checkpointed into it, so that a copy of the file
// alone is the whole.
bool seed(const std::string& path) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    const std::string sql =
        collector_test::manyReportsSql(collector_test::kLargeReports,
                                       collector_test::kLargeRouteBytes) +
        "PRAGMA wal_checkpoint(TRUNCATE);";
    char* error = nullptr;
    ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "export_fixture: %s\n", error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    ok = sqlite3_close(db) == SQLITE_OK && ok;
    return ok && !std::filesystem::exists(path + "-wal");
}

void removeDatabase(const std::string& path) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
}

int make(const std::string& file) {
    removeDatabase(file);
    const std::string partial = file + ".new";
    removeDatabase(partial);
    if (!seed(partial)) {
        removeDatabase(partial);
        return 1;
    }
    std::error_code error;
    std::filesystem::rename(partial, file, error);
    if (error) {
        std::fprintf(stderr, "export_fixture: %s\n", error.message().c_str());
        return 1;
    }
    std::printf("export database in %s\n", file.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc == 3 ? argv[1] : "";
    if (verb == "make") return make(argv[2]);
    if (verb == "remove") {
        removeDatabase(argv[2]);
        return 0;
    }
    std::fprintf(stderr, "usage: export_fixture make|remove FILE\n");
    return 2;
}
