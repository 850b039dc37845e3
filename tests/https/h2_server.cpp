/*
 * Runs an nghttpd child process that serves a temporary folder over TLS on loopback. The
 * constructor writes the documents, certificate and key first, then picks a port, forks, and polls
 * until a connection is accepted. A child that exits early or never listens raises no exception:
 * port_ stays 0, so running() has to be checked before baseURL() is used. The destructor ends and
 * reaps the child.
 */
#include "h2_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tcp_fixtures.h"

namespace netcheck::testing {

namespace {

const char* const kProgram = "/usr/sbin/nghttpd";

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool H2Server::available() {
    return access(kProgram, X_OK) == 0;
}

H2Server::H2Server(const Certificate& serverCert,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::path root = std::filesystem::path(dir_.path) / "htdocs";
    std::filesystem::create_directories(root);
    // A path such as "api/ip" becomes htdocs/api/ip. It has to be relative, since joining an
    // absolute path would discard root.
    for (const auto& [path, contents] : files) writeFile(root / path, contents);
    writeFile(std::filesystem::path(dir_.path) / "cert.pem", toPEM(serverCert.cert.get()));
    writeFile(std::filesystem::path(dir_.path) / "key.pem", toPEM(serverCert.key.get()));

    int port = deadLoopbackPort();
    std::string portText = std::to_string(port);
    std::string rootText = root.string();
    std::string key = dir_.file("key.pem");
    std::string cert = dir_.file("cert.pem");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(kProgram, kProgram, "--address=127.0.0.1", "-d", rootText.c_str(), portText.c_str(),
              key.c_str(), cert.c_str(), static_cast<char*>(nullptr));
        // Reached when exec fails; _exit skips the exit handlers and unflushed output the child
        // inherited from the test process.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts(port)) {
            port_ = port;
            return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // waitpid has already reaped the child, so the destructor must not signal or wait for
            // this process number, which the system may reuse.
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

H2Server::~H2Server() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace netcheck::testing
