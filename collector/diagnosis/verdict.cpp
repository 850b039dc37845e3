/*
 * Judges one report by comparing the carrier of its exit address with the carriers of the
 * addresses the probe got. diagnose picks and parses the exit address, looks its carrier up in the
 * prefix table, then weighs the parsed answers against it.
 */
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

Diagnosis diagnose(const ReportFacts& facts, const PrefixTable* table) {
    Diagnosis d;
    d.firstDNS = firstServer(facts.configuredDNS);
    // The choice rests on public_ip being blank, before either text is parsed.
    const std::string_view exitText = netcheck::trimSpace(facts.publicIP).empty()
                                          ? facts.peer
                                          : netcheck::trimSpace(facts.publicIP);
    const auto exitIP = netcheck::parseIP(exitText);
    if (exitIP) d.exitAddress = netcheck::formatIP(*exitIP);
    if (exitIP && table != nullptr) d.exitCarrier = lookupCarrier(*table, *exitIP).value_or("");

    const ProbeAnswers probe = parseAnswers(facts.c4Result);
    // A failed probe comes first, so it is reported as failed even when the exit carrier is not
    // known.
    if (probe.failed) {
        d.verdict = Verdict::Failed;
    } else if (d.exitCarrier.empty()) {
        d.verdict = Verdict::Unknown;
    } else {
        // One answer in the exit carrier is enough for Ok; no answers at all leaves Mismatch.
        d.verdict = Verdict::Mismatch;
        for (const Answer& a : probe.answers)
            if (a.carrier == d.exitCarrier) d.verdict = Verdict::Ok;
    }
    return d;
}

}  // namespace collector
