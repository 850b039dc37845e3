// netcheck-collector: a small HTTPS collection service for the netcheck agent. It answers the
// public-address request and stores each submitted report in an SQLite database.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "report_store.h"
#include "service.h"
#include "tls_setup.h"

namespace {

// How long an idle kept-alive connection stays open: longer than an agent run's probes
// between its two requests, so one run uses one TLS connection. A stop waits for connections
// that are still open, at most this long.
constexpr time_t kKeepAliveSeconds = 30;
constexpr size_t kKeepAliveRequests = 100;

int fail(const std::string& message) {
    std::fprintf(stderr, "netcheck-collector: %s\n", message.c_str());
    return 1;
}

// Plain SO_REUSEADDR: restarts work despite TIME_WAIT, but a port that another process
// listens on is an error rather than shared (as SO_REUSEPORT would allow).
void listenSocketOptions(int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

std::string hostPort(const collector::ListenAddress& address, int port) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace collector;
    std::signal(SIGPIPE, SIG_IGN);

    Options options;
    std::string error;
    if (!parseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        fail(error);
        std::fputs(kUsage, stderr);
        return 2;
    }

    // SIGINT and SIGTERM are taken by one waiting thread, never by a handler inside a request.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ReportStore store;
    if (!openStore(store, options.dbFile, error)) return fail(error);

    std::string tlsError;
    httplib::SSLServer server([&](SSL_CTX& ctx) {
        return setupServerTLS(ctx, options.certFile, options.keyFile, tlsError);
    });
    if (!server.is_valid()) return fail(tlsError.empty() ? "cannot set up TLS" : tlsError);

    installService(server, store);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_socket_options(listenSocketOptions);

    int port = options.listen.port;
    errno = 0;
    if (port == 0) {
        port = server.bind_to_any_port(options.listen.host);
        if (port <= 0) port = 0;
    } else if (!server.bind_to_port(options.listen.host, port)) {
        port = 0;
    }
    if (port == 0) {
        const int cause = errno;
        return fail("cannot listen on " + hostPort(options.listen, options.listen.port) + ": " +
                    (cause != 0 ? std::strerror(cause) : "bind failed"));
    }
    std::fprintf(stderr, "netcheck-collector: listening on %s\n",
                 hostPort(options.listen, port).c_str());

    std::atomic<bool> stopping{false};
    std::atomic<bool> listenEnded{false};
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stopping = true;
        // stop() does nothing until listening has begun, so repeat it until listening ends.
        while (!listenEnded) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    const bool listened = server.listen_after_bind();
    listenEnded = true;
    // Listening ended on its own: wake the waiting thread.
    if (!stopping) pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();

    closeStore(store);
    std::fprintf(stderr, "netcheck-collector: stopped\n");
    return listened ? 0 : 1;
}
