/*
 * Runs headless Chromium as a child process and talks to one of its pages in JSON over a
 * WebSocket. startBrowser forks the browser, reads the port it chose from its profile directory,
 * asks that port over HTTP for the page's socket path and connects. devtools sends numbered
 * commands and reads until the reply with the same number comes; evaluate and waitFor build on it.
 * The Browser object carries the pid, the socket and the next number between calls, and its
 * destructor ends the process.
 */
#include "devtools_client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace collector_test {

namespace beast = boost::beast;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// ws is built from io, so io must stay declared first: members are constructed in this order and
// destroyed in reverse.
struct DevToolsSocket {
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws{io};
};

// Defined here, like the destructor, because the unique_ptr can destroy a DevToolsSocket only
// where that type is complete.
Browser::Browser() = default;

Browser::~Browser() {
    if (socket) {
        beast::error_code ignored;
        socket->ws.next_layer().socket().close(ignored);
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Fifty tries of 100 ms give the browser about five seconds to end by itself; waitpid
        // returns 0 while it still runs. After that comes SIGKILL, and a blocking waitpid so that
        // no zombie stays.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(100ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool startBrowser(Browser& browser, std::string& why) {
    if (access(kChromium, X_OK) != 0) {
        why = std::string(kChromium) + " is not installed (scripts/deps.sh --test installs it)";
        return false;
    }
    const std::vector<std::string> args = {
        kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--no-first-run",
        "--no-default-browser-check", "--disable-extensions",
        // The test CA is not in the profile's store; every address the page opens is loopback.
        "--ignore-certificate-errors", "--window-size=1280,900",
        "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
        "--user-data-dir=" + browser.profile.path, "about:blank"};
    browser.pid = fork();
    if (browser.pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (freopen("/dev/null", "r", stdin) == nullptr ||
            freopen("/dev/null", "w", stdout) == nullptr ||
            freopen("/dev/null", "w", stderr) == nullptr)
            _exit(127);
        // execv returns only on failure. _exit then ends the child without running exit handlers
        // or flushing stdio buffers copied from the parent.
        execv(kChromium, argv.data());
        _exit(127);
    }
    if (browser.pid < 0) {
        why = "fork failed";
        return false;
    }
    // DevToolsActivePort: the port on the first line, once the browser listens.
    int port = 0;
    // Debugging port 0 lets Chromium pick a free port. Until the file exists and holds a number,
    // port stays 0; 300 tries of 100 ms allow about 30 seconds.
    for (int i = 0; i < 300 && port == 0; ++i) {
        std::ifstream file(browser.profile.path + "/DevToolsActivePort");
        file >> port;
        if (port == 0) std::this_thread::sleep_for(100ms);
    }
    if (port == 0) {
        why = "chromium did not open its DevTools port";
        return false;
    }
    // The page target's socket path, from /json/list.
    std::string list;
    try {
        for (int i = 0; i < 50 && list.find("\"page\"") == std::string::npos; ++i) {
            asio::io_context io;
            beast::tcp_stream stream(io);
            stream.expires_after(5s);
            stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                   static_cast<unsigned short>(port)));
            beast::http::request<beast::http::empty_body> req(beast::http::verb::get, "/json/list",
                                                              11);
            req.set(beast::http::field::host, "127.0.0.1");
            beast::http::write(stream, req);
            beast::flat_buffer buffer;
            beast::http::response<beast::http::string_body> res;
            beast::http::read(stream, buffer, res);
            list = res.body();
            if (list.find("\"page\"") == std::string::npos) std::this_thread::sleep_for(100ms);
        }
        std::string path;
        for (const auto& target : nlohmann::json::parse(list)) {
            if (target.value("type", "") == "page") {
                const std::string url = target.value("webSocketDebuggerUrl", "");
                // Drops scheme, host and port: the handshake takes the path, from /devtools/ on.
                const std::size_t at = url.find("/devtools/");
                if (at != std::string::npos) path = url.substr(at);
                break;
            }
        }
        if (path.empty()) {
            why = "chromium has no page target";
            return false;
        }
        browser.socket = std::make_unique<DevToolsSocket>();
        auto& ws = browser.socket->ws;
        beast::get_lowest_layer(ws).expires_after(10s);
        beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(
            asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        // A full-page screenshot comes back as base64 in one message, which can exceed Beast's
        // default limit of 16 MiB.
        ws.read_message_max(64 * 1024 * 1024);
        ws.handshake("127.0.0.1:" + std::to_string(port), path);
    } catch (const std::exception& e) {
        why = std::string("DevTools connection failed: ") + e.what();
        return false;
    }
    return true;
}

nlohmann::json devtools(Browser& browser, const std::string& method, nlohmann::json params) {
    if (!browser.socket) return nullptr;
    const int id = browser.nextId++;
    auto& ws = browser.socket->ws;
    try {
        beast::get_lowest_layer(ws).expires_after(30s);
        ws.text(true);
        ws.write(asio::buffer(
            nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump()));
        for (int i = 0; i < 10000; ++i) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            // The false turns parse exceptions off: bad text gives a discarded value, skipped
            // below like events, which have no id.
            const nlohmann::json message =
                nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            if (message.is_discarded() || !message.contains("id") || message["id"] != id) continue;
            if (message.contains("error")) return nullptr;
            // A reply without a result gives an empty object, so that null keeps meaning failure.
            return message.value("result", nlohmann::json::object());
        }
    } catch (const std::exception&) {
    }
    return nullptr;
}

nlohmann::json evaluate(Browser& browser, const std::string& expression) {
    const nlohmann::json result =
        devtools(browser, "Runtime.evaluate",
                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (result.is_null() || !result.contains("result") || result.contains("exceptionDetails"))
        return nullptr;
    // The inner result describes the JavaScript value and holds it under "value"; undefined has no
    // such field and becomes null.
    return result["result"].value("value", nlohmann::json());
}

bool waitFor(Browser& browser, const std::string& expression, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        // Boolean() turns an element into plain true. Null from a failed call does not equal true,
        // so it counts as not yet.
        if (evaluate(browser, "Boolean(" + expression + ")") == true) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace collector_test
