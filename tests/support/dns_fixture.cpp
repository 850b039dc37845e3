/*
 * Runs the test name server as a child process inside a namespace and reads back what it saw
 * through two files in a private temporary directory. The constructor returns once the server is
 * ready or error_ says why not. The stats and queries readers open their files afresh on each
 * call, so they can follow a server that is still running.
 */
#include "dns_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace netcheck::test {

const char* dnsFixtureServerPath() {
    return NETCHECK_DNS_FIXTURE_SERVER;
}

DnsFixture::DnsFixture(NetNamespace& ns, const std::string& listenAddress, const std::string& mode,
                       const std::string& answer) {
    char dirTemplate[] = "/tmp/nct-dnsfix-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) {
        error_ = "cannot make a directory for the fixture";
        return;
    }
    dir_ = dirTemplate;
    std::string statsPath = dir_ + "/stats";
    ChildOptions options;
    options.netns = ns.name();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{dnsFixtureServerPath(), "--listen", listenAddress, "--mode", mode,
                                 "--answer", answer, "--stats", statsPath, "--queries",
                                 dir_ + "/queries"},
        options);
    if (!process_->started()) {
        error_ = process_->startError();
        return;
    }
    // The server first writes its stats file after binding both sockets, so the file's existence
    // means queries can be sent. Checking running() as well ends the wait early if the server
    // dies, for example on a failed bind.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(statsPath)) {
        if (!process_->running() || std::chrono::steady_clock::now() > deadline) {
            error_ = "dns_fixture_server did not start: " + process_->err();
            process_->stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

DnsFixture::~DnsFixture() {
    // The server must be gone before its directory is removed, or it could write into it during
    // the removal.
    if (process_) process_->stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::map<std::string, long> DnsFixture::stats() const {
    std::map<std::string, long> out;
    std::ifstream file(dir_ + "/stats");
    for (std::string line; std::getline(file, line);) {
        // "a=2" becomes the entry a with value 2, and a line without '=' is skipped.
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
    }
    return out;
}

long DnsFixture::stat(const std::string& key) const {
    auto all = stats();
    auto it = all.find(key);
    // -1 tells a missing counter or file apart from a real count of 0.
    return it == all.end() ? -1 : it->second;
}

// Each record is three numbers, such as "28 4660 53124", and reading stops at the first incomplete
// one. The server logs a query before it updates the counters, so a query already counted is in
// this list too.
std::vector<FixtureQuery> DnsFixture::queries() const {
    std::vector<FixtureQuery> out;
    std::ifstream file(dir_ + "/queries");
    FixtureQuery q;
    while (file >> q.type >> q.id >> q.sourcePort) out.push_back(q);
    return out;
}

}  // namespace netcheck::test
