// Tells the service manager how the service stands, as systemd's Type=notify asks: READY=1 once
// it serves, RELOADING=1 then READY=1 around a reload, STOPPING=1 when it stops. Without
// NOTIFY_SOCKET (run by hand, or by another manager) nothing is sent.
#pragma once

#include <string>

namespace collector {

void notifyServiceManager(const std::string& state) noexcept;

// RELOADING=1 with the monotonic time of the reload's start, which systemd's notify-reload
// services must send (and others may).
std::string reloadingState();

}  // namespace collector
