/*
 * Keeps the request and refusal counters and renders them, with the writer's statistics, as one
 * Prometheus text page. countRequest and countRefused change their maps under metrics.mutex;
 * renderMetrics holds the same mutex while it walks those maps and the resolver series, then reads
 * the writer's figures from atomics without it. A scrape may also start a new count of flagged
 * resolvers, whose result comes back through the shared Metrics, possibly only in time for a later
 * scrape. Figures on one page can therefore stem from slightly different moments.
 */
#include "metrics.h"

#include <cstdio>
#include <string_view>

namespace collector {

namespace {

// Name and help go in unescaped, so neither may hold a line break, which would cut the comment
// line short.
void header(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
}

// Six significant digits without trailing zeros: 0.0050 gives 0.005 and 1234567 gives 1.23457e+06.
// A %.6g result stays well under 32 characters, so nothing is cut.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Label values here are route paths and fixed words; escape anyway, as the format asks.
std::string label(const std::string& value) {
    std::string out;
    for (char c : value) {
        // The input is walked once, so a backslash added here is not escaped a second time: a"b
        // becomes a\"b.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            // A raw line break would end the sample in the middle of its label, so it goes out as
            // a backslash and the letter n.
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// The labelled gauge of the resolvers not fine, and how many its bound left out.
void resolverStates(std::string& out, const Metrics& metrics) {
    // Until the first count both families are left out, so that an empty list is not taken for
    // every resolver being fine.
    if (metrics.resolverStatesOmitted < 0) return;
    header(out, "netcheck_resolver_state", "gauge",
           "1 for each first name server (per school) in a state other than fine under the flag "
           "rule: flagged, no_answer, failing, public or watch. Bounded: the worst 500 pairs, "
           "labels of at most 64 bytes (a longer one cut and ended with ~ and a hash of the whole); "
           "netcheck_resolver_states_omitted counts the rest.");
    for (const ResolverStateSeries& s : metrics.resolverStates) {
        // The value stays 1 and the state sits in a label, so a pair whose state changes shows up
        // as a different series.
        out += "netcheck_resolver_state{school=\"" + label(s.school) + "\",resolver=\"" +
               label(s.resolver) + "\",state=\"" + label(s.state) + "\"} 1\n";
    }
    header(out, "netcheck_resolver_states_omitted", "gauge",
           "Pairs in a state other than fine left out of netcheck_resolver_state by its bound.");
    out += "netcheck_resolver_states_omitted " + std::to_string(metrics.resolverStatesOmitted) +
           "\n";
}

}  // namespace

void countRequest(Metrics& metrics, const std::string& route, int status) {
    std::lock_guard<std::mutex> lock(metrics.mutex);
    // The string_view lookup works because the map's comparator is std::less<>; the key string is
    // copied only when a route is seen for the first time.
    auto byRoute = metrics.requests.find(std::string_view(route));
    if (byRoute == metrics.requests.end())
        byRoute = metrics.requests.emplace(route, std::map<int, std::uint64_t>()).first;
    // An unseen status starts at 0 here, so its first request leaves 1.
    ++byRoute->second[status];
}

void countRefused(Metrics& metrics, const std::string& reason) {
    std::lock_guard<std::mutex> lock(metrics.mutex);
    ++metrics.refused[reason];
}

// Builds the page from top to bottom in one string. Each family's header is written once, before
// its samples, as the format wants them grouped.
std::string renderMetrics(Metrics& metrics, const WriterStats& writer, std::size_t connections,
                          bool storeUp) {
    std::string out;
    long long flagged = -1;
    header(out, "netcheck_build_info", "gauge", "The collector's version, as a label.");
    out += "netcheck_build_info{version=\"" + label(NETCHECK_VERSION) + "\"} 1\n";
    {
        // Held for this block only: the maps and the resolver series must not change while they
        // are walked, and the rest of the page needs no lock.
        std::lock_guard<std::mutex> lock(metrics.mutex);
        const auto now = std::chrono::steady_clock::now();
        // A default time point means no count was asked for yet, so the first scrape asks at once.
        // With a 5 s refresh, scrapes at 0, 3 and 6 s ask at 0 and 6.
        if (metrics.countFlagged &&
            (metrics.flaggedAsked == std::chrono::steady_clock::time_point{} ||
             now - metrics.flaggedAsked >= kFlaggedRefresh)) {
            // Set before the count is started, so the interval runs from the asking, and scrapes
            // that come while a count is still running do not start another.
            metrics.flaggedAsked = now;
            // Runs with metrics.mutex held: a callback that took this mutex itself, on this
            // thread, would deadlock.
            metrics.countFlagged();
        }
        header(out, "netcheck_collector_requests_total", "counter",
               "Requests answered, by route and status.");
        for (const auto& [route, byStatus] : metrics.requests) {
            for (const auto& [status, count] : byStatus) {
                out += "netcheck_collector_requests_total{path=\"" + label(route) + "\",status=\"" +
                       std::to_string(status) + "\"} " + std::to_string(count) + "\n";
            }
        }
        header(out, "netcheck_collector_reports_refused_total", "counter",
               "Reports refused, by reason.");
        for (const auto& [reason, count] : metrics.refused) {
            out += "netcheck_collector_reports_refused_total{reason=\"" + label(reason) + "\"} " +
                   std::to_string(count) + "\n";
        }
        resolverStates(out, metrics);
        // Read under the same lock as the labelled series and kept for printing further down,
        // after the lock is gone.
        flagged = metrics.flaggedResolvers.load();
    }
    header(out, "netcheck_collector_store_up", "gauge",
           "1 while reports can be stored, 0 while /healthz answers 503.");
    out += std::string("netcheck_collector_store_up ") + (storeUp ? "1" : "0") + "\n";
    header(out, "netcheck_reports_total", "counter", "Reports stored, by verdict.");
    // The index is the link to storedByVerdict, so these words must follow the writer's order, and
    // there must be one for each of its slots.
    static const char* const kVerdicts[] = {"ok", "mismatch", "failed", "unknown"};
    for (std::size_t v = 0; v < writer.storedByVerdict.size(); ++v) {
        out += std::string("netcheck_reports_total{verdict=\"") + kVerdicts[v] + "\"} " +
               std::to_string(writer.storedByVerdict[v].load()) + "\n";
    }
    // -1 means not counted yet; 0 is a real result and is shown.
    if (flagged >= 0) {
        header(out, "netcheck_flagged_resolvers", "gauge",
               "Name servers (per school) marked for fixing under the flag rule, counted at most "
               "every 5 s.");
        out += "netcheck_flagged_resolvers " + std::to_string(flagged) + "\n";
    }
    // The pointer is optional and is tested before it is read; an expiry of 0 means unknown and
    // leaves the family out.
    if (metrics.certificateNotAfter != nullptr && metrics.certificateNotAfter->load() > 0) {
        header(out, "netcheck_collector_certificate_expiry_timestamp_seconds", "gauge",
               "When the served certificate expires, in Unix seconds.");
        out += "netcheck_collector_certificate_expiry_timestamp_seconds " +
               std::to_string(metrics.certificateNotAfter->load()) + "\n";
    }
    header(out, "netcheck_collector_reports_stored_total", "counter",
           "Reports committed to the database.");
    out += "netcheck_collector_reports_stored_total " + std::to_string(writer.stored.load()) + "\n";
    header(out, "netcheck_collector_queue_depth", "gauge", "Reports waiting for the writer.");
    out += "netcheck_collector_queue_depth " + std::to_string(writer.queueDepth.load()) + "\n";
    header(out, "netcheck_collector_batch_commit_seconds", "histogram",
           "Time to commit one batch of reports, sync included.");
    // Each bucket is printed as the writer holds it, with no running sum made here, though the
    // format takes a bucket to include the smaller ones.
    for (std::size_t i = 0; i < kCommitBuckets.size(); ++i) {
        out += "netcheck_collector_batch_commit_seconds_bucket{le=\"" + number(kCommitBuckets[i]) +
               "\"} " + std::to_string(writer.commitBuckets[i].load()) + "\n";
    }
    // Read once and used twice, because the +Inf bucket and the _count sample must agree even if a
    // batch commits during the scrape.
    const std::string commits = std::to_string(writer.commits.load());
    out += "netcheck_collector_batch_commit_seconds_bucket{le=\"+Inf\"} " + commits + "\n";
    // Kept in whole microseconds, shown in seconds: 2500000 prints as 2.5.
    out += "netcheck_collector_batch_commit_seconds_sum " +
           number(static_cast<double>(writer.commitMicros.load()) / 1e6) + "\n";
    out += "netcheck_collector_batch_commit_seconds_count " + commits + "\n";
    header(out, "netcheck_collector_database_bytes", "gauge",
           "Size of the reports database, its write-ahead log included.");
    out +=
        "netcheck_collector_database_bytes " + std::to_string(writer.databaseBytes.load()) + "\n";
    header(out, "netcheck_collector_wal_bytes", "gauge", "Size of the write-ahead log.");
    out += "netcheck_collector_wal_bytes " + std::to_string(writer.walBytes.load()) + "\n";
    header(out, "netcheck_collector_open_connections", "gauge", "Open client connections.");
    out += "netcheck_collector_open_connections " + std::to_string(connections) + "\n";
    return out;
}

}  // namespace collector
