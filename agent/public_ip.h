// The public (NAT exit) address as the collection service sees it.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The "ip" member of the first JSON value of a reply body, or the empty text: the whole body
// fed at once to the streaming decoder (public_ip_decoder.h).
std::string decodePublicIP(std::string_view body);

// GET base + "/api/ip" within 5 seconds; the empty text on any failure. Never throws.
std::string fetchPublicIP(std::string_view baseURL);

// fetchPublicIP against the built-in service address.
std::string getPublicIP();

}  // namespace netcheck
