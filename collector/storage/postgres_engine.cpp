// The writer's engine on a PostgreSQL database: no file of its own to watch, and a size that
// costs a query.
#include <chrono>

#include "pg_schema.h"
#include "postgres_connection.h"
#include "store_engine.h"
#include "store_probe.h"

namespace collector {

namespace {

// How long the start's check of the role's rights may take.
constexpr std::chrono::milliseconds kStartCheckLimit{10000};

// The server adds up the database's files for its size: asked at most this often.
constexpr auto kSizeEvery = std::chrono::seconds(1);

class PostgresEngine final : public StoreEngine {
  public:
    std::unique_ptr<PostgresConnection> db;
    std::chrono::steady_clock::time_point sizeCheckedAt{};

    SqlConnection& connection() override { return *db; }
    std::string described() const override { return "the PostgreSQL database"; }
    const char* capCounts() const override { return ""; }

    StoreSize size(bool capped) override {
        const auto now = std::chrono::steady_clock::now();
        if (!capped || now - sizeCheckedAt < kSizeEvery) return {};
        sizeCheckedAt = now;
        const long long bytes = postgresBytes(*db);
        if (bytes < 0) return {};  // out of reach: the cap holds as it was
        return {true, bytes, -1};
    }

    bool moved(std::string&) override { return false; }
    bool rejudgesStored() const override { return false; }
    bool rejudgeStored(const PrefixTable*, const SchoolAliases*, std::string&) override {
        return true;
    }
    void stop() override {}
};

}  // namespace

std::unique_ptr<StoreEngine> openPostgresEngine(const std::string& uri, const PrefixTable* prefixes,
                                                const SchoolAliases* aliases, std::string& error) {
    PgConnection conn = connectPostgres(uri, error);
    if (conn == nullptr) return nullptr;
    auto engine = std::make_unique<PostgresEngine>();
    engine->db = std::make_unique<PostgresConnection>(std::move(conn));
    std::string why;
    if (!migratePostgres(*engine->db, prefixes, aliases, why)) {
        error = "cannot use database " + uri + ": " + why;
        return nullptr;
    }
    // A role that may only read would start, say it is healthy and answer every report 500.
    why = storeWriteProblem(*engine->db, kStartCheckLimit);
    if (!why.empty()) {
        error = "cannot use database " + uri + ": " + why +
                (why == kCannotCheck ? " (" + engine->db->error + ")" : "");
        return nullptr;
    }
    return engine;
}

}  // namespace collector
