// A tiny UDP name server for the behaviours a real one will not show on demand. Run inside a
// test's namespace:
//
//   dns_fixture_server --listen ADDR --mode MODE --stats FILE [--queries FILE] [--answer IPV4]
//                      [--lifetime S]
//
// Modes: silent (never answers), truncated (TC bit set, the A answer included), servfail,
// refused, servfail-first (SERVFAIL for the first query of each type, answers after that),
// wrong-id (first a reply with a mismatched ID, then the right one), answer (a plain answer),
// silent-aaaa (A answered, AAAA never), lose-first-a (the first A query goes unanswered; later
// ones are answered, and AAAA queries get 2001:db8::7).
// A queries are answered with --answer (default 192.0.2.1), AAAA queries with no record.
// It also listens on TCP port 53 and only counts (and closes) connections.
// After binding, and after every query, it rewrites FILE with counters ("key=value" lines):
// queries, a, aaaa, rd, ad, edns, edns_size, tcp. With --queries it also appends one line per
// UDP query to that file: "TYPE ID PORT" (query type, query ID, the sender's source port).
// It ends after --lifetime seconds (default 120)
// or 10000 queries, whichever comes first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Options {
    std::string listen, mode = "answer", stats, queries, answer = "192.0.2.1";
    int lifetimeSeconds = 120;
};

std::map<std::string, long> counters = {{"queries", 0}, {"a", 0},    {"aaaa", 0},      {"rd", 0},
                                        {"ad", 0},      {"edns", 0}, {"edns_size", 0}, {"tcp", 0}};

void writeStats(const std::string& path) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& [key, value] : counters) out << key << "=" << value << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());
}

struct Query {
    unsigned id = 0, flags = 0, type = 0;
    std::size_t questionEnd = 0;  // offset just past the question
};

// The big-endian 16-bit field at m[at].
unsigned be16(const Bytes& m, std::size_t at) {
    return (static_cast<unsigned>(m[at]) << 8) | m[at + 1];
}

bool parseQuery(const Bytes& m, Query& q) {
    if (m.size() < 12) return false;
    q.id = be16(m, 0);
    q.flags = be16(m, 2);
    unsigned qdcount = be16(m, 4);
    unsigned arcount = be16(m, 10);
    if ((q.flags & 0x8000) || qdcount != 1) return false;
    std::size_t pos = 12;
    while (pos < m.size() && m[pos] != 0) {
        if (m[pos] & 0xc0) return false;
        pos += m[pos] + 1u;
    }
    if (pos + 5 > m.size()) return false;
    q.type = be16(m, pos + 1);
    q.questionEnd = pos + 5;
    counters["queries"]++;
    if (q.type == 1) counters["a"]++;
    if (q.type == 28) counters["aaaa"]++;
    if (q.flags & 0x0100) counters["rd"]++;
    if (q.flags & 0x0020) counters["ad"]++;
    // An OPT record right after the question: root name, type 41, class = payload size.
    std::size_t opt = q.questionEnd;
    if (arcount >= 1 && opt + 5 <= m.size() && m[opt] == 0 && m[opt + 1] == 0 && m[opt + 2] == 41) {
        counters["edns"]++;
        counters["edns_size"] = (m[opt + 3] << 8) | m[opt + 4];
    }
    return true;
}

Bytes reply(const Bytes& query, const Query& q, unsigned id, unsigned rcode, bool truncated,
            const in_addr& answer, bool answerAAAA = false) {
    Bytes r(query.begin(), query.begin() + static_cast<long>(q.questionEnd));
    unsigned flags = 0x8000 | (q.flags & 0x0100) | 0x0080 | rcode;  // QR, RD copied, RA
    if (truncated) flags |= 0x0200;
    r[0] = static_cast<unsigned char>(id >> 8);
    r[1] = static_cast<unsigned char>(id);
    r[2] = static_cast<unsigned char>(flags >> 8);
    r[3] = static_cast<unsigned char>(flags);
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
    if (rcode == 0 && q.type == 1) {
        r[7] = 1;  // one answer
        const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), rr, rr + sizeof rr);
        const auto* a = reinterpret_cast<const unsigned char*>(&answer.s_addr);
        r.insert(r.end(), a, a + 4);
    }
    if (rcode == 0 && q.type == 28 && answerAAAA) {
        r[7] = 1;
        const unsigned char rr[] = {0xc0, 0x0c, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0x20, 0x01,
                                    0x0d, 0xb8, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0,  0,    7};
        r.insert(r.end(), rr, rr + sizeof rr);
    }
    return r;
}

unsigned sourcePort(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, &from, sizeof sin6);
        return ntohs(sin6.sin6_port);
    }
    sockaddr_in sin;
    std::memcpy(&sin, &from, sizeof sin);
    return ntohs(sin.sin_port);
}

int bindSocket(const std::string& address, int type) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (family == AF_INET) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(53);
        if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) return -1;
        std::memcpy(&ss, &sin, sizeof sin);
        len = sizeof sin;
    } else {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(53);
        if (inet_pton(AF_INET6, address.c_str(), &sin6.sin6_addr) != 1) return -1;
        std::memcpy(&ss, &sin6, sizeof sin6);
        len = sizeof sin6;
    }
    int fd = socket(family, type, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int k = 1; k + 1 < argc; k += 2) {
        std::string key = argv[k], value = argv[k + 1];
        if (key == "--listen")
            o.listen = value;
        else if (key == "--mode")
            o.mode = value;
        else if (key == "--stats")
            o.stats = value;
        else if (key == "--queries")
            o.queries = value;
        else if (key == "--answer")
            o.answer = value;
        else if (key == "--lifetime")
            o.lifetimeSeconds = std::stoi(value);
    }
    in_addr answer{};
    if (o.listen.empty() || o.stats.empty() || inet_pton(AF_INET, o.answer.c_str(), &answer) != 1) {
        std::fprintf(stderr, "usage: %s --listen ADDR --mode MODE --stats FILE\n", argv[0]);
        return 2;
    }
    int udp = bindSocket(o.listen, SOCK_DGRAM);
    int tcp = bindSocket(o.listen, SOCK_STREAM);
    if (udp < 0 || tcp < 0) {
        std::perror("bind");
        return 1;
    }
    writeStats(o.stats);  // ready

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.lifetimeSeconds);
    while (std::chrono::steady_clock::now() < end && counters["queries"] < 10000) {
        pollfd fds[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
        if (poll(fds, 2, 200) <= 0) continue;
        if (fds[1].revents & POLLIN) {
            int c = accept(tcp, nullptr, nullptr);
            if (c >= 0) close(c);
            counters["tcp"]++;
            writeStats(o.stats);
        }
        if (!(fds[0].revents & POLLIN)) continue;
        Bytes m(4096);
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n =
            recvfrom(udp, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        m.resize(static_cast<std::size_t>(n));
        Query q;
        if (!parseQuery(m, q)) continue;
        if (!o.queries.empty()) {
            std::ofstream log(o.queries, std::ios::app);
            log << q.type << " " << q.id << " " << sourcePort(from) << "\n";
        }
        writeStats(o.stats);
        std::vector<Bytes> replies;
        if (o.mode == "servfail") {
            replies.push_back(reply(m, q, q.id, 2, false, answer));
        } else if (o.mode == "refused") {
            replies.push_back(reply(m, q, q.id, 5, false, answer));
        } else if (o.mode == "servfail-first") {
            bool first = counters[q.type == 1 ? "a" : "aaaa"] == 1;
            replies.push_back(reply(m, q, q.id, first ? 2 : 0, false, answer));
        } else if (o.mode == "silent-aaaa") {
            if (q.type != 28) replies.push_back(reply(m, q, q.id, 0, false, answer));
        } else if (o.mode == "truncated") {
            replies.push_back(reply(m, q, q.id, 0, true, answer));
        } else if (o.mode == "wrong-id") {
            replies.push_back(reply(m, q, (q.id + 1) & 0xffff, 0, false, answer));
            replies.push_back(reply(m, q, q.id, 0, false, answer));
        } else if (o.mode == "answer") {
            replies.push_back(reply(m, q, q.id, 0, false, answer));
        } else if (o.mode == "lose-first-a") {
            if (q.type != 1 || counters["a"] > 1)
                replies.push_back(reply(m, q, q.id, 0, false, answer, true));
        }
        for (const Bytes& r : replies)
            sendto(udp, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
    return 0;
}
