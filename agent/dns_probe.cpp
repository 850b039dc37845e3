#include "dns_probe.h"

#include <ares.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <memory>
#include <string>

#include "ares_lookup.h"
#include "carrier.h"
#include "interfaces.h"
#include "resolv_options.h"
#include "text.h"

namespace netcheck {

namespace {

constexpr const char* kFailed = "解析失败: ";

// Without a "search" or "domain" line the search list is the domain of this host's name, as
// resolvers have it.
std::vector<std::string> hostDomain() {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0) return {};
    const char* dot = std::strchr(name, '.');
    if (dot == nullptr || dot[1] == '\0') return {};
    return {std::string(dot + 1)};
}

// Each query (A and AAAA on their own) is sent up to `attempts` times, each try waiting the
// whole configured timeout; one that got its answer is not sent again.
AresLookupResult lookupWithAttempts(std::string_view domain, const IPAddress& server, int family,
                                    const ResolverOptions& options) {
    AresLookupSettings settings;
    settings.family = family;
    settings.timeoutMs = options.timeoutSeconds * 1000;
    settings.attempts = options.attempts;
    settings.setADBit = options.trustAD;
    return aresLookup(domain, server, settings);
}

// "single-request": the A lookup first, the AAAA lookup only once it has finished. A name that
// does not exist needs no second question.
AresLookupResult lookupOneFamilyAtATime(std::string_view domain, const IPAddress& server,
                                        const ResolverOptions& options) {
    AresLookupResult v4 = lookupWithAttempts(domain, server, AF_INET, options);
    if (v4.status == ARES_ENOTFOUND) return v4;
    AresLookupResult v6 = lookupWithAttempts(domain, server, AF_INET6, options);
    return mergeFamilies(v4, v6);
}

// The names tried for `domain`, in order: as written first when it has at least ndots dots,
// otherwise after the names formed with the search list. A name ending in "." is tried alone.
std::vector<std::string> candidateNames(std::string_view domain, const ResolverOptions& options) {
    std::string name(domain);
    if (!name.empty() && name.back() == '.') return {name};
    std::vector<std::string> suffixes = options.hasSearch ? options.search : hostDomain();
    std::vector<std::string> searched;
    for (const std::string& suffix : suffixes) searched.push_back(name + "." + suffix);
    long dots = std::count(name.begin(), name.end(), '.');
    std::vector<std::string> names;
    if (dots >= options.ndots) names.push_back(name);
    names.insert(names.end(), searched.begin(), searched.end());
    if (dots < options.ndots) names.push_back(name);
    return names;
}

// Walks the candidate names, each asked for A and AAAA. The first name that gives any address
// ends the walk, and so does a name that does not exist: further names are not asked, so a
// wildcard in a search domain cannot answer for the test domain.
AresLookupResult lookupName(std::string_view domain, const IPAddress& server,
                            const ResolverOptions& options) {
    AresLookupResult outcome;
    outcome.status = ARES_ENODATA;  // no name gave an address, and none failed otherwise
    for (const std::string& name : candidateNames(domain, options)) {
        AresLookupResult result = options.singleRequest
                                      ? lookupOneFamilyAtATime(name, server, options)
                                      : lookupWithAttempts(name, server, AF_UNSPEC, options);
        if (result.status == ARES_SUCCESS && !result.answers.empty()) return result;
        if (result.status == ARES_ENOTFOUND) return result;
        if (result.status != ARES_SUCCESS && result.status != ARES_ENODATA) outcome = result;
    }
    return outcome;
}

std::string failureCause(int status) {
    switch (status) {
        case ARES_ENOTFOUND:
            return "no such host";
        case ARES_ETIMEOUT:
            return "i/o timeout";
        case ARES_ECONNREFUSED:
            return "connection refused";
        case ARES_ESERVFAIL:
        case ARES_EREFUSED:
        case ARES_ENOTIMP:
        case ARES_EFORMERR:
        case ARES_EBADRESP:
            return "server misbehaving";
        default:
            return ares_strerror(status);
    }
}

struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

std::string resolveDomainWithDNS(std::string_view domain, std::string_view server) {
    if (server.empty()) return resolveDomain(domain);

    std::string name(domain);
    // Errors name the server that was actually asked.
    std::string asked = endpointText(server, 53);
    auto serverIP = parseIP(server);
    if (!serverIP)
        return kFailed + ("lookup " + name + " on " + asked + ": invalid server address");

    std::string conf;
    readWholeFile(kResolvConfPath, conf);  // a missing file leaves the defaults
    ResolverOptions options = parseResolverOptions(conf);

    AresLookupResult result = lookupName(domain, *serverIP, options);
    if (result.status == ARES_SUCCESS && !result.answers.empty())
        return formatAnswers(result.answers);
    if (result.status == ARES_SUCCESS || result.status == ARES_ENODATA)
        return kFailed + ("address " + name + ": no suitable address found");
    return kFailed + ("lookup " + name + " on " + asked + ": " + failureCause(result.status));
}

std::string resolveDomain(std::string_view domain) {
    std::string name(domain);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    hints.ai_flags = AI_CANONNAME;
    addrinfo* raw = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
    std::unique_ptr<addrinfo, AddrInfoFree> list(rc == 0 ? raw : nullptr);
    if (rc != 0) {
        bool noSuchHost = rc == EAI_NONAME;
#ifdef EAI_NODATA
        noSuchHost = noSuchHost || rc == EAI_NODATA;
#endif
        return kFailed +
               ("lookup " + name + ": " + (noSuchHost ? "no such host" : gai_strerror(rc)));
    }
    std::vector<IPAddress> answers;
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next)
        if (auto ip = fromSockaddr(entry->ai_addr)) answers.push_back(*ip);
    return formatAnswers(answers);
}

std::string formatAnswers(const std::vector<IPAddress>& answers) {
    bool anyIPv4 = false;
    for (const IPAddress& ip : answers) anyIPv4 = anyIPv4 || isIPv4(ip);
    std::vector<std::string> entries;
    for (const IPAddress& ip : answers) {
        if (anyIPv4 && !isIPv4(ip)) continue;
        std::string text = formatIP(ip);
        entries.push_back(text + " (" + getIPISP(text) + ")");
    }
    return join(entries, ", ");
}

}  // namespace netcheck
