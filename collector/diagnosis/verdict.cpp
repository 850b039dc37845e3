#include "verdict.h"

#include "answers.h"
#include "text.h"

namespace collector {

const char* verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok:
            return "ok";
        case Verdict::Mismatch:
            return "mismatch";
        case Verdict::Failed:
            return "failed";
        case Verdict::Unknown:
            break;
    }
    return "unknown";
}

namespace {

// The agent writes the list as "a, b"; the probe asks the first.
std::string firstServer(std::string_view configured) {
    const std::size_t comma = configured.find(',');
    return netcheck::toValidUTF8(netcheck::trimSpace(configured.substr(0, comma)));
}

}  // namespace

bool probedViaSystemResolver(std::string_view configuredDNS, std::string_view interfacesInfo,
                             std::string_view outboundIF) {
    if (netcheck::trimSpace(configuredDNS).empty()) return true;
    // A list not in the agent's "name|addresses|servers" form tells nothing more (the agent
    // sends an empty one only with no name server).
    if (interfacesInfo.find('|') == std::string_view::npos) return false;
    // No outbound probe, or an outbound address on no interface.
    const std::string_view name = outboundIF.substr(0, outboundIF.find(' '));
    if (name.empty() || name == "未知") return true;
    std::size_t start = 0;
    while (start <= interfacesInfo.size()) {
        std::size_t end = interfacesInfo.find(';', start);
        if (end == std::string_view::npos) end = interfacesInfo.size();
        const std::string_view entry = interfacesInfo.substr(start, end - start);
        const std::size_t bar = entry.find('|');
        const std::size_t dns = bar == std::string_view::npos ? bar : entry.find('|', bar + 1);
        if (dns != std::string_view::npos && entry.substr(0, bar) == name && dns + 1 < entry.size())
            return false;
        start = end + 1;
    }
    return true;
}

Diagnosis diagnose(const ReportFacts& facts, const PrefixTable* table) {
    Diagnosis d;
    d.viaSystemResolver =
        probedViaSystemResolver(facts.configuredDNS, facts.interfacesInfo, facts.outboundIF);
    // A report through the system resolver says nothing about the first configured server.
    if (!d.viaSystemResolver) d.firstDNS = firstServer(facts.configuredDNS);
    const std::string_view exitText = netcheck::trimSpace(facts.publicIP).empty()
                                          ? facts.peer
                                          : netcheck::trimSpace(facts.publicIP);
    const auto exitIP = netcheck::parseIP(exitText);
    if (exitIP) d.exitAddress = netcheck::formatIP(*exitIP);
    if (exitIP && table != nullptr) d.exitCarrier = lookupCarrier(*table, *exitIP).value_or("");

    const ProbeAnswers probe = parseAnswers(facts.c4Result);
    if (probe.failed) {
        d.verdict = Verdict::Failed;
        d.cause = failureCauseOf(facts.c4Result);
    } else if (d.exitCarrier.empty()) {
        d.verdict = Verdict::Unknown;
    } else {
        d.verdict = Verdict::Mismatch;
        for (const Answer& a : probe.answers)
            if (a.carrier == d.exitCarrier) d.verdict = Verdict::Ok;
    }
    return d;
}

}  // namespace collector
