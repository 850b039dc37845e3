/*
 * Writes the configured records to a file in a fresh temporary folder, starts dnsmasq on it inside
 * the given namespace and polls its stderr until it reports that it is up. A failed step leaves
 * its reason in error_ and ends the constructor early, so check ok() first. queryLog() and
 * queriesFor() read the log file anew on each call, and the destructor removes it with the folder.
 */
#include "dnsmasq_server.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace netcheck::test {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

DnsmasqServer::DnsmasqServer(NetNamespace& ns, const DnsmasqConfig& config) {
    // mkdtemp fills in the X's in place, so this must be a writable array. dir_ stays empty when
    // it fails, which tells queryLog() and the destructor that there is no folder.
    char dirTemplate[] = "/tmp/nct-dnsmasq-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) {
        error_ = "cannot make a directory for dnsmasq";
        return;
    }
    dir_ = dirTemplate;

    std::ostringstream conf;
    for (const auto& [name, address] : config.records)
        conf << "host-record=" << name << "," << address << "\n";
    // The TXT record makes the name exist, so an A query gets NODATA and not NXDOMAIN.
    for (const std::string& name : config.nodataNames) conf << "txt-record=" << name << ",x\n";
    conf << "local=/#/\n";  // everything not configured is NXDOMAIN, never forwarded
    std::ofstream(dir_ + "/dnsmasq.conf") << conf.str();

    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-daemon",
                                     "--keep-in-foreground",
                                     "--conf-file=" + dir_ + "/dnsmasq.conf",
                                     "--listen-address=" + config.listenAddress,
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--pid-file=",
                                     "--log-facility=" + dir_ + "/queries.log"};
    if (config.logQueries) argv.push_back("--log-queries");
    ChildOptions options;
    options.netns = ns.name();
    process_ = std::make_unique<ChildProcess>(argv, options);
    if (!process_->started()) {
        error_ = process_->startError();
        return;
    }
    // It binds its sockets before it reports "started".
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_->err().find("started") == std::string::npos) {
        // If dnsmasq exits early, the wait ends at once; a hung start ends it after 10 s.
        if (!process_->running() || std::chrono::steady_clock::now() > deadline) {
            error_ = "dnsmasq did not start: " + process_->err();
            stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

DnsmasqServer::~DnsmasqServer() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void DnsmasqServer::stop() {
    // process_ is null when the constructor failed before starting it.
    if (process_) process_->stop();
}

std::string DnsmasqServer::queryLog() const {
    return dir_.empty() ? std::string() : readFile(dir_ + "/queries.log");
}

// For two.c4.test the text sought is " two.c4.test from ": the leading space keeps out
// a.two.c4.test, and " from " keeps out two.c4.test.org.
int DnsmasqServer::queriesFor(std::string_view name) const {
    std::istringstream log(queryLog());
    int count = 0;
    // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on the chained operator+ at -O2.
    std::string want = " ";
    want += name;
    want += " from ";
    for (std::string line; std::getline(log, line);)
        if (line.find(": query[") != std::string::npos && line.find(want) != std::string::npos)
            ++count;
    return count;
}

}  // namespace netcheck::test
