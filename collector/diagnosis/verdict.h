// One report's diagnosis: does the campus resolver answer the test domain with addresses of
// the carrier the campus exits through?
#pragma once

#include <string>
#include <string_view>

#include "prefix_table.h"

namespace collector {

enum class Verdict { Ok, Mismatch, Failed, Unknown };

// "ok", "mismatch", "failed", "unknown": the stored and displayed names.
const char* verdictName(Verdict verdict);

struct ReportFacts {
    std::string_view peer;
    std::string_view publicIP;
    std::string_view configuredDNS;
    std::string_view c4Result;
};

struct Diagnosis {
    Verdict verdict = Verdict::Unknown;
    std::string exitAddress;  // canonical text, empty when neither public_ip nor peer parses
    std::string exitCarrier;  // from the prefix table, empty when not in it
    std::string firstDNS;     // the first configured name server, as written (valid UTF-8)
};

// The exit is public_ip, or the peer when public_ip is empty. table may be null (no table).
Diagnosis diagnose(const ReportFacts& facts, const PrefixTable* table);

}  // namespace collector
