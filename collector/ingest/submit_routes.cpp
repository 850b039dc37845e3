#include "submit_routes.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace collector {

namespace {

// Space comes back when someone frees it, and a lost database file only with a restart: the
// agents are told to come back in a few minutes, not to hammer.
constexpr double kDiskFullRetrySeconds = 300;
constexpr double kGoneRetrySeconds = 300;
// A database server restarting is back within seconds, mostly.
constexpr double kUnavailableRetrySeconds = 5;
// A field longer than this (a report's routing table may be long) gives its room back.
constexpr std::size_t kKeptFieldBytes = 16 * 1024;

HttpResponse withRetryAfter(HttpResponse response, double seconds) {
    const long whole = std::max(1L, static_cast<long>(std::ceil(seconds)));
    response.headers.emplace_back("Retry-After", std::to_string(whole));
    return response;
}

void handleIP(HttpRequest request, Responder respond) {
    HttpResponse response;
    response.contentType = "application/json";
    response.body = nlohmann::json{{"ip", request.peer.text}}.dump();
    respond(std::move(response));
}

HttpResponse outcomeResponse(StoreOutcome outcome) {
    switch (outcome) {
        case StoreOutcome::Stored:
            return textResponse(200, "stored");
        case StoreOutcome::Full:
            return textResponse(507, "report not stored: the database is full");
        case StoreOutcome::Busy:
            return withRetryAfter(textResponse(503, "report not stored: busy, try again"), 1);
        case StoreOutcome::DiskFull:
            return withRetryAfter(textResponse(507, "report not stored: no space on the disk"),
                                  kDiskFullRetrySeconds);
        case StoreOutcome::Gone:
            return withRetryAfter(
                textResponse(503, "report not stored: the database is unavailable"),
                kGoneRetrySeconds);
        case StoreOutcome::Unavailable:
            return withRetryAfter(
                textResponse(503, "report not stored: the database is unavailable, try again"),
                kUnavailableRetrySeconds);
        case StoreOutcome::Failed:
            break;
    }
    return textResponse(500, "report not stored");
}

const char* refusalReason(StoreOutcome outcome) {
    switch (outcome) {
        case StoreOutcome::Full:
            return "database_full";
        case StoreOutcome::Busy:
            return "queue_full";
        case StoreOutcome::DiskFull:
            return "disk_full";
        case StoreOutcome::Gone:
            return "database_gone";
        case StoreOutcome::Unavailable:
            return "database_unavailable";
        default:
            return "store_failed";
    }
}

void handleSubmit(ReportWriter& writer, RateLimit& rate, Metrics& metrics, HttpRequest request,
                  Responder respond) {
    double retryAfter = 0;
    if (!takeToken(rate, request.peer, std::chrono::steady_clock::now(), retryAfter)) {
        countRefused(metrics, "rate_limited");
        respond(
            withRetryAfter(textResponse(429, "too many reports from this address"), retryAfter));
        return;
    }
    // The fields are needed only until the report is packed and judged: one set per thread,
    // whose strings keep their room from one report to the next.
    thread_local CheckedReport fields;
    struct Release {
        ~Release() {
            for (std::string& field : fields.fields) {
                if (field.capacity() > kKeptFieldBytes) std::string().swap(field);
            }
        }
    } release;
    std::string reason;
    if (!checkReport(request.body, fields, reason)) {
        countRefused(metrics, "invalid");
        respond(textResponse(400, reason));
        return;
    }
    PendingReport pending;
    pending.receivedAt = utcTimestamp();
    pending.peer = std::move(request.peer.text);
    pending.done = [respond = std::move(respond), &metrics](StoreOutcome outcome) {
        if (outcome != StoreOutcome::Stored) countRefused(metrics, refusalReason(outcome));
        respond(outcomeResponse(outcome));
    };
    submitReport(writer, std::move(pending), request.body, fields);
}

// Not ok while reports cannot be stored, with the reason, so a monitor sees the fault: what the
// writer knows at once, else what the database itself answers (a server gone while no report
// arrived, a schema another collector upgraded).
void handleHealth(const ReportWriter& writer, StoreHealth& health, Responder respond) {
    const std::string fault = storageFault(writer);
    if (!fault.empty()) {
        respond(textResponse(503, fault));
        return;
    }
    askStoreHealth(health, [respond = std::move(respond)](const std::string& found) {
        respond(found.empty() ? textResponse(200, "ok") : textResponse(503, found));
    });
}

}  // namespace

void addApiRoutes(Router& router, ReportWriter& writer, StoreHealth& health, RateLimit& rate,
                  Metrics& metrics) {
    router.jsonPrefixes.push_back("/api/");
    addRoute(router, "GET", "/api/ip", handleIP);
    addRoute(router, "POST", "/api/client_submit",
             [&writer, &rate, &metrics](HttpRequest request, Responder respond) {
                 handleSubmit(writer, rate, metrics, std::move(request), std::move(respond));
             });
    addRoute(router, "GET", "/healthz", [&writer, &health](HttpRequest, Responder respond) {
        handleHealth(writer, health, std::move(respond));
    });
}

void addMetricsRoutes(Router& router, ReportWriter& writer, StoreHealth& health,
                      Metrics& metrics, ConnectionLimits& connections) {
    // The store's gauge says what /healthz says: the writer's faults, else the database's own
    // answer (kept a second, so a scrape costs at most that one query).
    addRoute(router, "GET", "/metrics",
             [&writer, &health, &metrics, &connections](HttpRequest, Responder respond) {
                 const auto render = [&writer, &metrics, &connections](bool storeUp) {
                     HttpResponse response;
                     response.contentType = "text/plain; version=0.0.4; charset=utf-8";
                     response.body = renderMetrics(metrics, writer.stats,
                                                   openConnections(connections), storeUp);
                     return response;
                 };
                 if (!storageFault(writer).empty()) return respond(render(false));
                 askStoreHealth(health, [render, respond = std::move(respond)](
                                            const std::string& fault) { respond(render(fault.empty())); });
             });
    addRoute(router, "GET", "/healthz", [&writer, &health](HttpRequest, Responder respond) {
        handleHealth(writer, health, std::move(respond));
    });
}

}  // namespace collector
