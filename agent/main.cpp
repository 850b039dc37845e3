// netcheck: asks for the school name, gathers this machine's network facts, prints a summary
// and submits one report to the collection service.
#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <system_error>

#include "dialogue.h"
#include "dns_probe.h"
#include "interfaces.h"
#include "public_ip.h"
#include "report.h"
#include "routes.h"
#include "settings.h"
#include "standard_streams.h"
#include "text.h"

namespace {

// Starts a probe on a thread of its own. Where no thread can be made (a process limit), the
// probe runs here and now instead; the run takes longer but is the same run.
std::future<std::string> startProbe(std::string (*probe)()) {
    try {
        return std::async(std::launch::async, probe);
    } catch (const std::system_error&) {
        std::promise<std::string> done;
        done.set_value(probe());
        return done.get_future();
    }
}

void run() {
    using namespace netcheck;
    print(kBanner);
    print(kPrompt);
    std::string school = readSchoolName(stdin);
    print(kCollecting);

    // The public address and the routing table do not depend on anything else the run
    // learns, so they are fetched while the inventory is read and the test domain resolves;
    // on a network where every probe waits out its limit the run takes the longest of them,
    // not their sum. Each probe folds its own failures, exceptions included, into its text.
    std::future<std::string> publicIP = startProbe(getPublicIP);
    std::future<std::string> routes = startProbe(getRoutes);

    InterfacesInfo inventory = getInterfacesInfo();
    std::string localIP = getOutboundIP();
    if (school.empty()) school = kUnknownSchool;
    std::vector<std::string> nameServers = mergeNameServers(inventory.records);
    std::string probeServer = chooseProbeServer(inventory.records, inventory.outboundIF);
    std::string configuredDNS = join(nameServers, ", ");
    std::string c4 = resolveDomainWithDNS(testDomain, probeServer);

    const ClientData report{school,         localIP,      publicIP.get(),       configuredDNS,
                            inventory.text, routes.get(), inventory.outboundIF, c4};
    print(formatSummary(report, inventory.records, testDomain));
    submitReport(report);
}

}  // namespace

int main() {
    netcheck::openClosedStandardStreams();
    // A closed stdout must not kill the run: the exit status is 0 on every path.
    std::signal(SIGPIPE, SIG_IGN);
    // The probes fold their failures into their texts; what is left (no memory even for the
    // run's own steps) ends the run here, still with status 0.
    try {
        run();
    } catch (...) {
    }
    return 0;
}
