#include "store_health.h"

#include "store_probe.h"
#include "thread_name.h"

namespace collector {

namespace {

// A failure as a short reason: what the database said is for the log, not for every poller.
std::string failedCheck(const SqlConnection* db) {
    if (db == nullptr || db->unavailable()) return "database server unavailable";
    if (db->timedOut()) return "database check timed out";
    return std::string(kCannotCheck) + (db->code.empty() ? "" : " (" + db->code + ")");
}

// One check on conn, connected (again) first when it is not up.
std::string checkOnce(const std::string& source, std::chrono::milliseconds limit,
                      SqlConnectionPtr& conn) {
    if (conn != nullptr && !conn->alive()) conn->reopen();
    if (conn == nullptr) {
        std::string error;
        // A file is only read (a missing one is not made); a server's role is asked whether it
        // may write, which a read-only session would hide.
        conn = openSqlConnection(
            source, sqlServerSource(source) ? SqlAccess::ReadWrite : SqlAccess::ReadOnly, error);
        if (conn == nullptr) return failedCheck(nullptr);
    }
    if (!conn->connected()) return failedCheck(conn.get());
    const std::string why = storeWriteProblem(*conn, limit);
    return why == kCannotCheck ? failedCheck(conn.get()) : why;
}

void runChecks(StoreHealth& h) {
    netcheck::nameThisThread("health");
    SqlConnectionPtr conn;
    std::unique_lock<std::mutex> lock(h.mutex);
    for (;;) {
        h.wake.wait(lock, [&] { return h.stopping || h.checking; });
        if (h.stopping) return;
        lock.unlock();
        const std::string fault = checkOnce(h.source, h.limit, conn);
        lock.lock();
        h.fault = fault;
        h.known = true;
        h.checkedAt = std::chrono::steady_clock::now();
        h.checking = false;
        std::vector<HealthAnswer> answers;
        answers.swap(h.waiting);
        lock.unlock();
        for (HealthAnswer& answer : answers) answer(fault);
        lock.lock();
    }
}

}  // namespace

StoreHealth::~StoreHealth() {
    stopStoreHealth(*this);
}

void startStoreHealth(StoreHealth& health, const std::string& source) {
    health.source = source;
    health.thread = std::thread(runChecks, std::ref(health));
}

void askStoreHealth(StoreHealth& health, HealthAnswer answer) {
    std::unique_lock<std::mutex> lock(health.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (health.stopping) {
        lock.unlock();
        answer("stopping");
        return;
    }
    if (health.known && !health.checking && now - health.checkedAt < health.keepFor) {
        const std::string fault = health.fault;
        lock.unlock();
        answer(fault);
        return;
    }
    health.waiting.push_back(std::move(answer));
    if (!health.checking) {
        health.checking = true;
        health.wake.notify_one();
    }
}

void stopStoreHealth(StoreHealth& health) {
    std::vector<HealthAnswer> answers;
    {
        std::lock_guard<std::mutex> lock(health.mutex);
        health.stopping = true;
        answers.swap(health.waiting);
    }
    health.wake.notify_one();
    if (health.thread.joinable()) health.thread.join();
    for (HealthAnswer& answer : answers) answer("stopping");
}

}  // namespace collector
