// Resolution of the test domain through a chosen name server, or through the system resolver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ip_text.h"

namespace netcheck {

// "addr (label), addr (label)" or "解析失败: " + the resolver's error text. An empty server
// falls back to resolveDomain.
std::string resolveDomainWithDNS(std::string_view domain, std::string_view server);

// The same, through the system's own getaddrinfo.
std::string resolveDomain(std::string_view domain);

// IPv4 answers (mapped ones included) in answer order, duplicates kept; IPv6 answers only when
// there is no IPv4 one. Each entry is "address (carrier)", joined by ", ".
std::string formatAnswers(const std::vector<IPAddress>& answers);

}  // namespace netcheck
