#include "ares_lookup.h"

#include <ares.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "close_on_exec.h"
#include "resolv_options.h"

namespace netcheck {

namespace {

struct ChannelCloser {
    void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelCloser>;

struct AddrInfoFree {
    void operator()(ares_addrinfo* info) const { ares_freeaddrinfo(info); }
};
using AddrInfo = std::unique_ptr<ares_addrinfo, AddrInfoFree>;

// What the socket hooks need: the one server every connection goes to.
struct DialTarget {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool setADBit = false;
};

// One getaddrinfo call and what it gave.
struct LookupState {
    bool done = false;
    int status = ARES_ETIMEOUT;
    AddrInfo result;
};

void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) noexcept {
    auto* state = static_cast<LookupState*>(arg);
    state->done = true;
    state->status = status;
    state->result.reset(result);
}

// With socket functions installed the library leaves socket set-up to us.
ares_socket_t openSocket(int domain, int type, int protocol, void* /*target*/) noexcept {
    int fd = openCloseOnExecSocket(domain, type, protocol);
    if (fd < 0) return ARES_SOCKET_BAD;
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ::close(fd);
        return ARES_SOCKET_BAD;
    }
    return fd;
}

int closeSocket(ares_socket_t fd, void* /*target*/) noexcept {
    return ::close(fd);
}

// Every name-server connection the resolver opens (port 53) goes to the chosen server,
// whichever server address the resolver asks for. The library also connects UDP sockets to the
// answers themselves, which sends nothing and only tells which source address the system would
// use; those go where asked, or the RFC 6724 ordering would be judged against the name server.
int dnsServerDial(ares_socket_t fd, const sockaddr* requested, ares_socklen_t length,
                  void* target) noexcept {
    const auto* dial = static_cast<const DialTarget*>(target);
    bool nameServerPort = false;
    if (requested != nullptr && requested->sa_family == AF_INET &&
        length >= static_cast<ares_socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in sin;
        std::memcpy(&sin, requested, sizeof sin);
        nameServerPort = ntohs(sin.sin_port) == 53;
    } else if (requested != nullptr && requested->sa_family == AF_INET6 &&
               length >= static_cast<ares_socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, requested, sizeof sin6);
        nameServerPort = ntohs(sin6.sin6_port) == 53;
    }
    if (!nameServerPort) return ::connect(fd, requested, length);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&dial->address), dial->length);
}

ares_ssize_t receiveFrom(ares_socket_t fd, void* buffer, std::size_t length, int flags,
                         sockaddr* from, ares_socklen_t* fromLength, void* /*target*/) noexcept {
    return ::recvfrom(fd, buffer, length, flags, from, fromLength);
}

bool isDatagramSocket(ares_socket_t fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

// Datagram sends go out whole, one query each. Two things happen here:
// - the library has no option for the AD bit, so it is set here when asked for;
// - a connected UDP socket reports a port-unreachable for an earlier datagram on the next send.
//   Left alone, the library fails the query being sent while the one that was refused waits for
//   its full timeout. Reporting clears the error, so this query is sent anyway; a refusal of its
//   own then arrives on the receive side and ends every query on the socket at once.
// Stream writes can resume mid-message and pass through unchanged.
ares_ssize_t sendVector(ares_socket_t fd, const iovec* parts, int count, void* target) noexcept {
    const auto* dial = static_cast<const DialTarget*>(target);
    if (!isDatagramSocket(fd)) return ::writev(fd, parts, count);
    std::array<unsigned char, 4096> message;
    std::size_t used = 0;
    for (int k = 0; k < count; ++k) {
        if (parts[k].iov_len > message.size() - used) return ::writev(fd, parts, count);
        std::memcpy(message.data() + used, parts[k].iov_base, parts[k].iov_len);
        used += parts[k].iov_len;
    }
    if (dial->setADBit && used >= 4) message[3] |= 0x20;  // AD: second flags byte, bit 5
    ares_ssize_t sent = ::send(fd, message.data(), used, 0);
    if (sent < 0 && errno == ECONNREFUSED) sent = ::send(fd, message.data(), used, 0);
    return sent;
}

const ares_socket_functions kSocketFunctions = {openSocket, closeSocket, dnsServerDial, receiveFrom,
                                                sendVector};

bool allDone(const std::vector<LookupState>& states) {
    for (const LookupState& state : states)
        if (!state.done) return false;
    return true;
}

// Drives the channel until all its lookups have finished. The one place that knows how this
// library version wants its sockets watched.
void runUntilDone(ares_channel channel, const std::vector<LookupState>& states) {
    while (!allDone(states)) {
        std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
        int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
        std::array<pollfd, ARES_GETSOCK_MAXNUM> watched{};
        nfds_t count = 0;
        for (int k = 0; k < ARES_GETSOCK_MAXNUM; ++k) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, k)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, k)) events |= POLLOUT;
            if (events != 0)
                watched[count++] = pollfd{sockets[static_cast<std::size_t>(k)], events, 0};
        }
        timeval wait{};
        if (ares_timeout(channel, nullptr, &wait) == nullptr && count == 0) return;
        int waitMs = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
        int ready = ::poll(watched.data(), count, waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;  // destroying the channel ends the lookup with ARES_EDESTRUCTION
        }
        if (ready == 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
            continue;
        }
        for (nfds_t k = 0; k < count; ++k) {
            short events = watched[k].revents;
            if (events == 0) continue;
            bool failed = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            ares_process_fd(channel, (events & POLLIN) || failed ? watched[k].fd : ARES_SOCKET_BAD,
                            (events & POLLOUT) || failed ? watched[k].fd : ARES_SOCKET_BAD);
        }
    }
}

void initLibraryOnce() {
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    (void)status;
}

DialTarget dialTargetFor(const IPAddress& server, bool setADBit) {
    DialTarget target;
    target.setADBit = setADBit;
    if (isIPv4(server)) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(53);
        std::memcpy(&sin.sin_addr, &server.bytes[12], 4);
        std::memcpy(&target.address, &sin, sizeof sin);
        target.length = sizeof sin;
    } else {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(53);
        std::memcpy(&sin6.sin6_addr, server.bytes.data(), 16);
        std::memcpy(&target.address, &sin6, sizeof sin6);
        target.length = sizeof sin6;
    }
    return target;
}

// A fresh channel that sends each query once, over a fresh socket, to the chosen server, and
// waits the configured timeout for its reply. `lookups` is where names are looked for: "f" the
// hosts file, "b" DNS. `target` must outlive the channel.
Channel openChannel(const AresLookupSettings& settings, const char* lookups, DialTarget& target,
                    const IPAddress& server, int& status) {
    std::string lookupOrder = lookups;
    std::string resolvConf = kResolvConfPath;
    ares_options options{};
    options.flags = ARES_FLAG_EDNS | ARES_FLAG_IGNTC | ARES_FLAG_NOCHECKRESP;
    options.tries = 1;
    options.timeout = settings.timeoutMs;
    options.ednspsz = 1232;
    options.lookups = lookupOrder.data();
    options.resolvconf_path = resolvConf.data();
    // No search list and ndots 0: the name is asked exactly as given.
    options.ndots = 0;
    options.domains = nullptr;
    options.ndomains = 0;
    int mask = ARES_OPT_FLAGS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS | ARES_OPT_EDNSPSZ |
               ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF | ARES_OPT_NDOTS | ARES_OPT_DOMAINS;

    ares_channel raw = nullptr;
    status = ares_init_options(&raw, &options, mask);
    Channel channel(status == ARES_SUCCESS ? raw : nullptr);
    if (!channel) return channel;
    status = ares_set_servers_ports_csv(channel.get(), endpointText(formatIP(server), 53).c_str());
    if (status != ARES_SUCCESS) return nullptr;
    ares_set_socket_functions(channel.get(), &kSocketFunctions, &target);
    return channel;
}

// One lookup per family, started together on one channel (the first family's query goes out
// first), each with its own outcome.
std::vector<AresLookupResult> lookUp(std::string_view domain, const IPAddress& server,
                                     const AresLookupSettings& settings, const char* lookups,
                                     const std::vector<int>& families) {
    std::vector<AresLookupResult> out(families.size());
    // The states and the dial target outlive the channel: destroying it may still call back.
    std::vector<LookupState> states(families.size());
    DialTarget target = dialTargetFor(server, settings.setADBit);
    int status = ARES_SUCCESS;
    Channel channel = openChannel(settings, lookups, target, server, status);
    if (!channel) {
        for (AresLookupResult& result : out) result.status = status;
        return out;
    }
    std::string name(domain);
    for (std::size_t k = 0; k < families.size(); ++k) {
        ares_addrinfo_hints hints{};
        hints.ai_family = families[k];
        ares_getaddrinfo(channel.get(), name.c_str(), nullptr, &hints, onAddrInfo, &states[k]);
    }
    runUntilDone(channel.get(), states);
    channel.reset();

    for (std::size_t k = 0; k < families.size(); ++k) {
        out[k].status = states[k].status;
        if (!states[k].result) continue;
        for (const ares_addrinfo_node* node = states[k].result->nodes; node; node = node->ai_next)
            if (auto ip = fromSockaddr(node->ai_addr)) out[k].answers.push_back(*ip);
    }
    return out;
}

// The outcomes a later attempt may change: no reply, or a server that would not answer.
bool worthAskingAgain(int status) {
    return status == ARES_ETIMEOUT || status == ARES_ESERVFAIL || status == ARES_EREFUSED ||
           status == ARES_ECONNREFUSED;
}

}  // namespace

AresLookupResult mergeFamilies(const AresLookupResult& v4, const AresLookupResult& v6) {
    AresLookupResult both;
    both.answers = v4.answers;
    both.answers.insert(both.answers.end(), v6.answers.begin(), v6.answers.end());
    if (!both.answers.empty()) {
        both.status = ARES_SUCCESS;
    } else {
        // The first family's failure tells more, unless it only said "no such record".
        both.status =
            v4.status == ARES_ENODATA || v4.status == ARES_SUCCESS ? v6.status : v4.status;
    }
    return both;
}

AresLookupResult aresLookup(std::string_view domain, const IPAddress& server,
                            const AresLookupSettings& settings) {
    initLibraryOnce();
    std::vector<int> families = {settings.family};
    if (settings.family == AF_UNSPEC) families = {AF_INET, AF_INET6};

    // The hosts file first, for both families at once: a name listed there with one family
    // only is still answered from it, without a query.
    AresLookupResult listed = lookUp(domain, server, settings, "f", {settings.family})[0];
    if (listed.status == ARES_SUCCESS && !listed.answers.empty()) return listed;

    // Each attempt on a channel of its own, so every query goes out from a fresh socket with a
    // fresh random ID; the library would resend a query with its old ID. A query type that got
    // its reply is not asked again; the others are, each attempt waiting the whole timeout.
    std::vector<AresLookupResult> outcome(families.size());
    std::vector<std::size_t> unanswered;
    for (std::size_t k = 0; k < families.size(); ++k) unanswered.push_back(k);
    for (int attempt = 0; attempt < std::max(settings.attempts, 1) && !unanswered.empty();
         ++attempt) {
        std::vector<int> asked;
        for (std::size_t k : unanswered) asked.push_back(families[k]);
        std::vector<AresLookupResult> results = lookUp(domain, server, settings, "b", asked);
        std::vector<std::size_t> again;
        for (std::size_t j = 0; j < unanswered.size(); ++j) {
            outcome[unanswered[j]] = std::move(results[j]);
            if (worthAskingAgain(outcome[unanswered[j]].status)) again.push_back(unanswered[j]);
        }
        unanswered = std::move(again);
    }
    return families.size() == 2 ? mergeFamilies(outcome[0], outcome[1]) : outcome[0];
}

}  // namespace netcheck
