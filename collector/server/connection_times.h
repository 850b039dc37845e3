// How long a connection may take over each part of its life (settings, with these defaults).
#pragma once

#include <chrono>

namespace collector {

// Per connection: the TLS handshake and the whole header section within headerDeadline of
// accepting (a total, however slowly the bytes come); the body within bodyDeadline; between
// requests the connection may sit idle up to idleTimeout, one agent run's probes and more.
struct ConnectionTimes {
    std::chrono::seconds headerDeadline{10};
    std::chrono::seconds bodyDeadline{30};
    std::chrono::seconds idleTimeout{30};
    std::chrono::seconds writeDeadline{30};
};

}  // namespace collector
