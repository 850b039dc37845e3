// Headless Chromium driven over the DevTools protocol: the browser as a child process on a
// fresh profile, loopback only, and a WebSocket to its first page.
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "collector_process.h"

namespace collector_test {

inline constexpr const char* kChromium = "/usr/bin/chromium";

struct DevToolsSocket;  // the WebSocket, kept out of this header

struct Browser {
    TempDir profile;
    pid_t pid = -1;
    std::unique_ptr<DevToolsSocket> socket;
    int nextId = 1;

    Browser();
    ~Browser();  // closes the socket, stops the browser by its PID, waits for it
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;
};

// Starts Chromium and connects to its page; false (with why) when it cannot.
bool startBrowser(Browser& browser, std::string& why);

// Sends one command and waits (bounded) for its reply; events in between are dropped. The
// reply's "result", or a null value on error or time-out.
nlohmann::json devtools(Browser& browser, const std::string& method,
                        nlohmann::json params = nlohmann::json::object());

// Runs expression in the page (promises awaited) and gives its value (returned by value).
nlohmann::json evaluate(Browser& browser, const std::string& expression);

// Waits (bounded) until expression is true in the page.
bool waitFor(Browser& browser, const std::string& expression, int seconds = 20);

}  // namespace collector_test
