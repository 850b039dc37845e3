/*
 * Builds a network namespace by running the `ip` command step by step, and takes it down again in
 * the destructor. setUp() stops at the first step that fails and leaves the reason in error_;
 * whatever was made by then is still removed, because created_ records that the namespace itself
 * exists. Processes enter it through spawn(), which keeps them in children_ until the end, or
 * through run(), which waits for the result. Both put this namespace's name in the options,
 * replacing the caller's netns.
 */
#include "net_namespace.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace netcheck::test {

namespace {

constexpr std::chrono::milliseconds kIpTimeout(10000);

std::string uniqueName() {
    static std::atomic<int> counter{0};
    return "nct-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The explicit flush brings a write error, such as a full disk, into the result; the destructor of
// the stream would swallow it.
bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

bool isIPv6(const std::string& cidr) {
    return cidr.find(':') != std::string::npos;
}

std::string withoutPrefix(const std::string& cidr) {
    return cidr.substr(0, cidr.find('/'));
}

}  // namespace

const std::string& NetNamespace::unavailableReason() {
    // The static initializer runs once, even with several threads, and later calls reuse its
    // answer. Only adding and deleting a real probe namespace shows that root is enough here,
    // since a container may refuse it to root too.
    static const std::string reason = [] {
        if (::geteuid() != 0) return std::string("not running as root");
        std::string probe = uniqueName() + "-probe";
        RunResult add = runCommand({"ip", "netns", "add", probe}, kIpTimeout);
        if (!add.finished || add.exitCode != 0)
            return "`ip netns add` failed: " + (add.err.empty() ? add.out : add.err);
        runCommand({"ip", "netns", "del", probe}, kIpTimeout);
        return std::string();
    }();
    return reason;
}

NetNamespace::NetNamespace(const NetNamespaceConfig& config) : name_(uniqueName()) {
    setUp(config);
}

// On failure error_ holds the whole command and its stderr, or its stdout if stderr is empty. A
// command that runs past kIpTimeout counts as failed.
bool NetNamespace::ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    RunResult r = runCommand(args, kIpTimeout);
    if (r.finished && r.exitCode == 0) return true;
    std::string command;
    for (const std::string& a : args) command += (command.empty() ? "" : " ") + a;
    error_ = "`" + command + "` failed: " + (r.err.empty() ? r.out : r.err);
    return false;
}

void NetNamespace::setUp(const NetNamespaceConfig& config) {
    if (!available()) {
        error_ = "network namespaces unavailable: " + unavailableReason();
        return;
    }
    // Written before the namespace exists, so nothing inside ever sees the machine's own files.
    std::error_code ec;
    std::filesystem::create_directories(etcDir(), ec);
    if (ec || !writeResolvConf(config.resolvConf) || !writeHosts(config.hosts)) {
        error_ = "cannot write " + etcDir();
        return;
    }
    if (!ip({"netns", "add", name_})) return;
    // Set only after the add succeeded, so the destructor does not kill processes in, or delete, a
    // namespace this object did not make.
    created_ = true;
    if (!ip({"-n", name_, "link", "set", "lo", "up"})) return;

    for (const VethLink& link : config.links) {
        const std::string& peerNs = link.peerNamespace.empty() ? name_ : link.peerNamespace;
        // Both ends are made in one step, with the peer placed straight into peerNs, so that
        // namespace has to exist already.
        if (!ip({"-n", name_, "link", "add", link.name, "type", "veth", "peer", "name",
                 link.peerName, "netns", peerNs}))
            return;
        for (const std::string& a : link.addresses) {
            std::vector<std::string> args = {"-n", name_, "addr", "add", a, "dev", link.name};
            if (isIPv6(a)) args.push_back("nodad");
            if (!ip(args)) return;
        }
        for (const std::string& a : link.peerAddresses) {
            std::vector<std::string> args = {"-n", peerNs, "addr", "add", a, "dev", link.peerName};
            if (isIPv6(a)) args.push_back("nodad");
            if (!ip(args)) return;
        }
        if (!ip({"-n", name_, "link", "set", link.name, "up"})) return;
        if (!ip({"-n", peerNs, "link", "set", link.peerName, "up"})) return;
        // Routes come after both ends are up, because the kernel refuses a route through a link
        // that is down.
        if (!link.defaultRoute) continue;
        for (const std::string& a : link.peerAddresses) {
            if (isIPv6(a)) continue;
            if (!ip({"-n", name_, "route", "add", "default", "via", withoutPrefix(a), "dev",
                     link.name}))
                return;
            break;
        }
        bool hasIPv6 = false;
        for (const std::string& a : link.addresses) hasIPv6 = hasIPv6 || isIPv6(a);
        if (hasIPv6 && !ip({"-n", name_, "-6", "route", "add", "default", "dev", link.name}))
            return;
    }
}

NetNamespace::~NetNamespace() {
    // Last started, first stopped: a client started after its server ends before it. Each gets a
    // grace period of one second.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it)
        (*it)->stop(std::chrono::milliseconds(1000));
    children_.clear();
    if (created_) {
        // Whatever else is still inside was started by this test: end it by its PID.
        RunResult pids = runCommand({"ip", "netns", "pids", name_}, kIpTimeout);
        std::istringstream list(pids.out);
        // Reading stops at the end of the list or at the first text that is no number. PIDs up to
        // 1 are left out because kill() takes 0 and negative values as process groups, and 1 is
        // init.
        for (long pid = 0; list >> pid;)
            if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
        // Comes after the kills: deleting removes the name, but a process still inside would keep
        // the namespace itself alive.
        runCommand({"ip", "netns", "del", name_}, kIpTimeout);
    }
    std::error_code ec;
    std::filesystem::remove_all(etcDir(), ec);
}

bool NetNamespace::writeResolvConf(const std::string& text) {
    return writeFile(etcDir() + "/resolv.conf", text);
}

bool NetNamespace::writeHosts(const std::string& text) {
    return writeFile(etcDir() + "/hosts", text);
}

// The reference stays valid while more processes are spawned, since the vector moves the pointers
// and not the objects. It ends with this namespace.
ChildProcess& NetNamespace::spawn(std::vector<std::string> argv, ChildOptions options) {
    options.netns = name_;
    children_.push_back(std::make_unique<ChildProcess>(std::move(argv), std::move(options)));
    return *children_.back();
}

RunResult NetNamespace::run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                            ChildOptions options) {
    options.netns = name_;
    return runCommand(std::move(argv), timeout, std::move(options));
}

}  // namespace netcheck::test
