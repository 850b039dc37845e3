// netcheck: asks for the school name, gathers this machine's network facts, prints a summary
// and submits one report to the collection service.
#include <csignal>
#include <cstdio>
#include <string>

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

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    using namespace netcheck;
    openClosedStandardStreams();
    // A closed stdout must not kill the run: the exit status is 0 on every path.
    std::signal(SIGPIPE, SIG_IGN);

    print(kBanner);
    print(kPrompt);
    std::string school = readSchoolName(stdin);
    print(kCollecting);

    InterfacesInfo inventory = getInterfacesInfo();
    std::string localIP = getOutboundIP();
    if (school.empty()) school = kUnknownSchool;
    std::vector<std::string> nameServers = mergeNameServers(inventory.records);
    std::string probeServer = chooseProbeServer(inventory.records, inventory.outboundIF);
    std::string publicIP = getPublicIP();
    std::string configuredDNS = join(nameServers, ", ");
    std::string routes = getRoutes();
    std::string c4 = resolveDomainWithDNS(testDomain, probeServer);

    const ClientData report{
        school, localIP, publicIP, configuredDNS, inventory.text, routes, inventory.outboundIF, c4};
    print(formatSummary(report, inventory.records, testDomain));
    submitReport(report);
    return 0;
}
