// A collection service that misbehaves on purpose, for end-to-end cases the real collector
// never shows: it answers the address lookup normally and every report with a fixed status
// and an empty body.
//
//   fake_service ADDR PORT CERT KEY STATUS
//
// Prints "listening" on stderr once it accepts connections; ends on SIGTERM or after two
// minutes, whichever comes first.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: fake_service ADDR PORT CERT KEY STATUS\n");
        return 2;
    }
    httplib::SSLServer server(argv[3], argv[4]);
    if (!server.is_valid()) {
        std::fprintf(stderr, "cannot load certificate\n");
        return 1;
    }
    const int status = std::atoi(argv[5]);
    server.Get("/api/ip", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("{\"ip\":\"" + req.remote_addr + "\"}", "application/json");
    });
    server.Post("/api/client_submit",
                [status](const httplib::Request&, httplib::Response& res) { res.status = status; });
    if (!server.bind_to_port(argv[1], std::atoi(argv[2]))) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    // Block the stop signals in every thread so that the watchdog alone takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread watchdog([&server, set] {
        timespec limit{120, 0};
        sigtimedwait(&set, nullptr, &limit);
        server.stop();
    });
    std::fprintf(stderr, "listening\n");
    std::fflush(stderr);
    server.listen_after_bind();
    watchdog.join();
    return 0;
}
