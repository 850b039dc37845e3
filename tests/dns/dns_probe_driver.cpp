// Prints what the DNS probe gives, for tests that run it inside a namespace of their own:
//   dns_probe_driver DOMAIN SERVER   resolveDomainWithDNS (an empty SERVER: the system resolver)
//   dns_probe_driver --system DOMAIN resolveDomain
// The result goes to standard output, the time the call took to standard error.
#include <chrono>
#include <cstdio>
#include <string>

#include "dns_probe.h"

int main(int argc, char** argv) {
    bool system = argc == 3 && std::string(argv[1]) == "--system";
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DOMAIN SERVER | --system DOMAIN\n", argv[0]);
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    std::string result = system ? netcheck::resolveDomain(argv[2])
                                : netcheck::resolveDomainWithDNS(argv[1], argv[2]);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    std::printf("%s\n", result.c_str());
    std::fprintf(stderr, "elapsed_ms=%lld\n", static_cast<long long>(ms));
    return 0;
}
