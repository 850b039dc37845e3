// parseNameServers over arbitrary resolver files: every result parses as an IP address and is
// free of surrounding white space; each "nameserver " line with an address gives exactly that
// address, as written, in file order; and a name-server line put in front adds exactly its
// address at the front.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "interfaces.h"
#include "ip_text.h"
#include "text.h"

using netcheck::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> servers = netcheck::parseNameServers(input);

    for (const std::string& server : servers) {
        require(!server.empty(), "no empty name server");
        require(netcheck::parseIP(server).has_value(), "every name server parses");
        require(netcheck::trimSpace(server) == server, "name servers carry no white space");
    }
    // Line by line: a line that is "nameserver ", then white space and an address (white space
    // around it allowed), gives that address as the next result; no other line gives any.
    std::size_t next = 0;
    for (std::string_view rest = input;;) {
        std::size_t nl = rest.find('\n');
        std::string_view line = netcheck::trimSpace(rest.substr(0, nl));
        if (line.starts_with("nameserver ")) {
            std::string_view address = netcheck::trimSpace(line.substr(11));
            if (netcheck::parseIP(address)) {
                require(next < servers.size() && servers[next] == address,
                        "each name-server line gives its address, in file order");
                ++next;
            }
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    require(next == servers.size(), "no name server from anywhere else");

    std::string prefixed = "nameserver 127.0.0.53\n";
    prefixed.append(input);
    std::vector<std::string> withFirst = netcheck::parseNameServers(prefixed);
    require(!withFirst.empty() && withFirst.front() == "127.0.0.53", "a leading line counts");
    require(std::vector<std::string>(withFirst.begin() + 1, withFirst.end()) == servers,
            "a leading line changes nothing after it");
    return 0;
}
