/*
 * Turns a checked report into the record that is stored, and turns stored bytes back into fields.
 * Both the first judgement and a later one go through diagnoseStored, so they draw on the same
 * facts: the peer and five of the report's fields.
 */
#include "stored_report.h"

#include "body_codec.h"
#include "local_time.h"

namespace collector {

namespace {

void applyDiagnosis(StoredReport& r, Diagnosis d) {
    r.verdict = d.verdict;
    r.exitCarrier = std::move(d.exitCarrier);
    r.exitAddress = std::move(d.exitAddress);
    r.firstDNS = std::move(d.firstDNS);
    r.cause = d.cause;
}

}  // namespace

StoredReport prepareReport(std::string receivedAt, std::string peer, std::string_view rawBody,
                           const CheckedReport& report, const PrefixTable* prefixes,
                           const SchoolAliases* aliases) {
    StoredReport r;
    // The day is taken before receivedAt is moved away; likewise the diagnosis below reads r.peer,
    // since peer has been moved from by then.
    r.day = localDay(receivedAt);
    r.receivedAt = std::move(receivedAt);
    r.peer = std::move(peer);
    r.school = report[ReportField::School];
    r.group = schoolGroup(aliases, r.school);
    r.body = packBody(rawBody);
    applyDiagnosis(r, diagnoseStored(r.peer, report, prefixes));
    return r;
}

void rejudgeStored(StoredReport& stored, const PrefixTable* prefixes) {
    CheckedReport fields;
    std::string raw;
    // An unreadable body, including an empty one from a failed packing, leaves the earlier verdict
    // in place. The legacy columns can be empty because data() is not null, even for an empty
    // string.
    if (!readStoredReport(stored.body.data(), stored.body.size(), {}, fields, raw)) return;
    applyDiagnosis(stored, diagnoseStored(stored.peer, fields, prefixes));
}

bool readStoredReport(const void* packed, std::size_t packedBytes,
                      const std::array<std::string_view, 9>& legacy, CheckedReport& fields,
                      std::string& raw) {
    // A null pointer, not a zero length, marks a legacy row. Its columns are copied without
    // another check, with the raw body at index 8.
    if (packed == nullptr) {
        for (std::size_t i = 0; i < fields.fields.size(); ++i) fields.fields[i] = legacy[i];
        raw = legacy[8];
        return true;
    }
    if (!unpackBody(std::string_view(static_cast<const char*>(packed), packedBytes), raw,
                    kMaxReportBytes))
        return false;
    std::string reason;
    return checkReport(raw, fields, reason);
}

long long textHash(std::string_view text) {
    unsigned long long h = 14695981039346656037ULL;
    for (const char c : text) {
        // The cast keeps bytes above 127, as in Chinese names, from being sign-extended, which
        // would make the hash depend on whether char is signed. The multiplication wraps modulo
        // 2^64, and the result may be negative.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return static_cast<long long>(h);
}

Diagnosis diagnoseStored(std::string_view peer, const CheckedReport& fields,
                         const PrefixTable* prefixes) {
    const ReportFacts facts{peer,
                            fields[ReportField::PublicIp],
                            fields[ReportField::ConfiguredDns],
                            fields[ReportField::C4Result],
                            fields[ReportField::InterfacesInfo],
                            fields[ReportField::OutboundIf]};
    return diagnose(facts, prefixes);
}

}  // namespace collector
