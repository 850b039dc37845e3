// One report as the stores keep it, and its fields read back. A report is made ready for its
// batch on the thread that received it (diagnosis, school group, packed body), so the writer's
// transaction holds nothing but the inserts; its fields and raw body are read back from the
// packed body, or, for a row the first schema versions stored, from its own columns.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "prefix_table.h"
#include "report_check.h"
#include "school_name.h"
#include "verdict.h"

namespace collector {

struct StoredReport {
    std::string receivedAt;  // UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"
    std::string day;         // its local day
    std::string peer;
    std::string school;  // the name as sent
    SchoolGroup group;
    std::string body;  // the raw body, packed (body_codec.h)
    Verdict verdict = Verdict::Unknown;
    std::string exitCarrier, exitAddress, firstDNS;  // firstDNS: the server the probe asked
    FailureCause cause = FailureCause::None;
};

// aliases and prefixes may be null (none). An empty body means it could not be packed.
StoredReport prepareReport(std::string receivedAt, std::string peer, std::string_view rawBody,
                           const CheckedReport& report, const PrefixTable* prefixes,
                           const SchoolAliases* aliases);

// Its verdict and exit made again from its packed body, with another prefix table.
void rejudgeStored(StoredReport& stored, const PrefixTable* prefixes);

// The columns of `reports` that the first schema versions filled: the eight fields, then the
// raw body. Rows stored since keep '' there and their packed body in `body`.
inline constexpr std::array<std::string_view, 9> kLegacyColumns = {
    "school", "local_ip",    "public_ip", "configured_dns", "interfaces_info",
    "routes", "outbound_if", "c4_result", "raw_body"};

// A stored report's fields and raw body. packed: the body column (null: a legacy row, whose
// columns are legacy). false when the packed body does not unpack to a report.
bool readStoredReport(const void* packed, std::size_t packedBytes,
                      const std::array<std::string_view, 9>& legacy, CheckedReport& fields,
                      std::string& raw);

// What the lookup tables (school names, groups, name servers) index a text by: FNV-1a, 64
// bits, the same on every build. A name may be a megabyte long; its index entry stays small.
long long textHash(std::string_view text);

// The diagnosis facts of a stored report (the exit from public_ip or the peer).
Diagnosis diagnoseStored(std::string_view peer, const CheckedReport& fields,
                         const PrefixTable* prefixes);

}  // namespace collector
