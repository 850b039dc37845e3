// One report's diagnosis: does the campus resolver answer the test domain with addresses of
// the carrier the campus exits through?
#pragma once

#include <string>
#include <string_view>

#include "failure_cause.h"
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
    std::string_view interfacesInfo;  // "name|ips|dns;..."
    std::string_view outboundIF;      // "name (address)"
};

struct Diagnosis {
    Verdict verdict = Verdict::Unknown;
    std::string exitAddress;  // canonical text, empty when neither public_ip nor peer parses
    std::string exitCarrier;  // from the prefix table, empty when not in it
    // The name server the probe asked: the first configured one, as written (valid UTF-8), or
    // empty when the probe went through the system resolver.
    std::string firstDNS;
    bool viaSystemResolver = false;
    FailureCause cause = FailureCause::None;  // when the verdict is Failed
};

// Whether the agent asked the system resolver rather than the first configured name server:
// it asks that server only when there is one and the outbound interface (the first word of
// outbound_if; 未知 when its address is on no interface) is a record of interfaces_info whose
// name-server list is not empty. An interfaces text not in the agent's form is taken to name
// the first configured server, as before this was told apart.
bool probedViaSystemResolver(std::string_view configuredDNS, std::string_view interfacesInfo,
                             std::string_view outboundIF);

// The exit is public_ip, or the peer when public_ip is empty. table may be null (no table).
Diagnosis diagnose(const ReportFacts& facts, const PrefixTable* table);

}  // namespace collector
