#include "https_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "gzip_body.h"
#include "ip_text.h"

#ifndef NETCHECK_VERSION
#define NETCHECK_VERSION "0"
#endif

namespace netcheck {

const char* const kUserAgent = "netcheck/" NETCHECK_VERSION;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kTcpConnectLimitMs = 30000;
constexpr long kTlsHandshakeLimitMs = 10000;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxConnections = 100;
constexpr int kMaxRequests = 10;  // a chain fails when the tenth reply is still a redirect

// libcurl's process-wide state and the connection cache (plus DNS cache and TLS sessions) that
// every request of the run shares, so the report can reuse the address lookup's connection.
struct Pool {
    CURLSH* share = nullptr;
    Pool() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share = curl_share_init();
        if (share != nullptr) {
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    ~Pool() {
        if (share != nullptr) curl_share_cleanup(share);
        curl_global_cleanup();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

struct EasyHandle {
    CURL* handle;
};
struct EasyCleanup {
    void operator()(EasyHandle* easy) const {
        curl_easy_cleanup(easy->handle);
        delete easy;
    }
};
using EasyPtr = std::unique_ptr<EasyHandle, EasyCleanup>;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// What the callbacks of one request sent (one hop of a redirect chain) see and record.
struct Transfer {
    CURL* handle = nullptr;
    ReadBody readBody = ReadBody::IfOK;
    std::string body;
    bool sawLocation = false;  // the current reply has a non-empty Location header
    bool sawEncoding = false;  // the current reply named its Content-Encoding
    bool gzipBody = false;     // ... and it is gzip: the body is decoded on the way in
    GzipStream gunzip;
    bool redirect = false;             // the reply is a redirect we follow; its body is dropped
    bool finalHeaders = false;         // the final reply's headers have arrived
    bool stoppedAfterHeaders = false;  // we ended the transfer on purpose right after them
    long finalStatus = 0;
    const char* abortCause = nullptr;  // set when a limit of ours ended the transfer

    // TCP phase of the newest connection: from socket creation until the peer is connected.
    curl_socket_t connecting = CURL_SOCKET_BAD;
    Clock::time_point tcpStart;
    // TLS phase: from handshake start until done.
    bool inHandshake = false;
    Clock::time_point handshakeStart;
};

// The transfer being performed on this thread. A pooled connection outlives the request that
// opened it, and OpenSSL keeps calling the info callback for it (TLS 1.3 session tickets and
// key updates count as handshakes), so the callback looks here instead of at a pointer stored
// with the connection.
thread_local Transfer* activeTransfer = nullptr;

struct ActiveTransfer {
    explicit ActiveTransfer(Transfer& t) { activeTransfer = &t; }
    ~ActiveTransfer() { activeTransfer = nullptr; }
    ActiveTransfer(const ActiveTransfer&) = delete;
    ActiveTransfer& operator=(const ActiveTransfer&) = delete;
};

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void onTlsInfo(const SSL*, int where, int) noexcept {
    Transfer* t = activeTransfer;
    if (t == nullptr) return;
    if (where & SSL_CB_HANDSHAKE_START) {
        t->inHandshake = true;
        t->handshakeStart = Clock::now();
        t->connecting = CURL_SOCKET_BAD;
    }
    if (where & SSL_CB_HANDSHAKE_DONE) t->inHandshake = false;
}

CURLcode onSslContext(CURL*, void* sslCtx, void*) noexcept {
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    // Trust the system store the way other OpenSSL programs do, SSL_CERT_FILE and
    // SSL_CERT_DIR included; libcurl would otherwise load only its built-in bundle path.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_info_callback(ctx, onTlsInfo);
    return CURLE_OK;
}

int onSocketOpened(void* userdata, curl_socket_t fd, curlsocktype purpose) noexcept {
    auto* t = static_cast<Transfer*>(userdata);
    if (purpose == CURLSOCKTYPE_IPCXN) {
        t->connecting = fd;
        t->tcpStart = Clock::now();
    }
    return CURL_SOCKOPT_OK;
}

// Called about once a second and on every chunk: enforces the TCP and TLS phase limits, which
// libcurl's single connect timeout cannot tell apart.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* t = static_cast<Transfer*>(userdata);
    if (t->connecting != CURL_SOCKET_BAD) {
        sockaddr_storage peer;
        socklen_t len = sizeof peer;
        if (getpeername(t->connecting, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ||
            errno != ENOTCONN) {
            t->connecting = CURL_SOCKET_BAD;  // connected (or gone): the TCP phase is over
        } else if (elapsedMs(t->tcpStart) > kTcpConnectLimitMs) {
            t->abortCause = "dial tcp: i/o timeout";
            return 1;
        }
    }
    if (t->inHandshake && elapsedMs(t->handshakeStart) > kTlsHandshakeLimitMs) {
        t->abortCause = "TLS handshake timeout";
        return 1;
    }
    return 0;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

// The value of a header line "Name: value\r\n", without the surrounding blanks and line end.
std::string_view headerValue(std::string_view line, std::string_view nameAndColon) {
    std::string_view value = line.substr(nameAndColon.size());
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    return value;
}

// The statuses that send the request on to the Location; any other 3xx is a final reply.
bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) noexcept {
    auto* t = static_cast<Transfer*>(userdata);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (startsWithIgnoreCase(line, "HTTP/")) {
        t->sawLocation = false;  // a new reply (after 1xx) starts
        t->sawEncoding = false;
        t->gzipBody = false;
        return n;
    }
    constexpr std::string_view kEncoding = "content-encoding:", kLocation = "location:";
    if (startsWithIgnoreCase(line, kEncoding)) {
        // The first Content-Encoding header decides, as a single value.
        if (!t->sawEncoding) t->gzipBody = equalsIgnoreCase(headerValue(line, kEncoding), "gzip");
        t->sawEncoding = true;
        return n;
    }
    if (startsWithIgnoreCase(line, kLocation)) {
        t->sawLocation = !headerValue(line, kLocation).empty();
        return n;
    }
    if (line != "\r\n" && line != "\n") return n;
    // End of one reply's headers. Informational replies are skipped; a redirect's body is
    // dropped; at the final status, stop before the body when the caller has no use for it.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;
    if (isFollowedRedirect(status) && t->sawLocation) {
        t->redirect = true;
        return n;
    }
    t->finalHeaders = true;
    t->finalStatus = status;
    bool wanted = (status == 200) == (t->readBody == ReadBody::IfOK);
    if (wanted) return n;
    t->stoppedAfterHeaders = true;
    return 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) noexcept {
    auto* t = static_cast<Transfer*>(userdata);
    if (t->redirect) return size * count;
    try {
        std::string_view chunk(data, size * count);
        if (!t->gzipBody) {
            t->body += chunk;
        } else {
            if (!t->gunzip) t->gunzip = newGzipStream();
            // A corrupt stream ends the reading; what was decoded so far is kept.
            if (!t->gunzip || !gunzipChunk(*t->gunzip, chunk, t->body)) return 0;
        }
    } catch (...) {
        return 0;
    }
    return size * count;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        char x = a[k], y = b[k];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// A lone "*" entry exempts every host; libcurl honours it only as the whole list.
bool exemptsEveryHost(std::string_view list) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (entry == "*") return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

const char* firstNonEmptyEnv(const char* a, const char* b) {
    for (const char* name : {a, b}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return nullptr;
}

// localhost and loopback addresses are never sent through a proxy.
bool isLoopbackHost(const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
    std::string h = host;
    curl_free(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (equalsIgnoreCase(h, "localhost")) return true;
    auto ip = parseIP(h);
    return ip && isLoopback(*ip);
}

// scheme://user:password@host/... → scheme://user@host/...
std::string withoutPassword(std::string_view url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start + colon));
    out += url.substr(start + at);
    return out;
}

std::string methodWord(const std::string& method) {
    std::string word = method;
    for (std::size_t k = 1; k < word.size(); ++k)
        if (word[k] >= 'A' && word[k] <= 'Z') word[k] = static_cast<char>(word[k] - 'A' + 'a');
    return word;
}

}  // namespace

std::string endpointURL(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url += path;
    return url;
}

HttpsReply httpsRequest(const HttpsRequest& request) {
    HttpsReply reply;
    std::string url = request.url;  // the request being sent: the latest hop of a redirect chain
    // Errors name the method asked for and the address that failed.
    auto fail = [&](const std::string& cause) {
        reply.error = methodWord(request.method) + " \"" + withoutPassword(url) + "\": " + cause;
        return reply;
    };
    const Clock::time_point start = Clock::now();

    Pool& shared = pool();
    EasyPtr easy(new EasyHandle{curl_easy_init()});
    if (easy->handle == nullptr) return fail("cannot create HTTP client");
    CURL* h = easy->handle;

    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (shared.share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, shared.share);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);

    // Proxy from HTTPS_PROXY / https_proxy (that order), exceptions from NO_PROXY / no_proxy.
    // libcurl's own lookup prefers https_proxy, also honours ALL_PROXY and would proxy
    // loopback, so the choice is made here and handed over explicitly ("" = direct).
    const char* proxy = firstNonEmptyEnv("HTTPS_PROXY", "https_proxy");
    std::string noProxy = "localhost,127.0.0.0/8,::1";
    const char* exceptions = firstNonEmptyEnv("NO_PROXY", "no_proxy");
    if (exceptions != nullptr) {
        if (exemptsEveryHost(exceptions)) proxy = nullptr;
        noProxy = std::string(exceptions) + "," + noProxy;
    }
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // only the origin's replies

    // libcurl's connect timeout spans DNS, TCP and TLS together; it is the backstop here,
    // while onProgress holds TCP and TLS to their own limits.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kTcpConnectLimitMs + kTlsHandshakeLimitMs);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxConnections);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);

    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);  // ALPN: h2, http/1.1
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext);

    // "Accept-Encoding: gzip" is sent as a plain header and only a gzip reply is decoded (in
    // onBody); libcurl's own decoding would also undo deflate or brotli, which nobody asked for.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Redirects are followed here rather than by libcurl, which would also follow 300, 305
    // and 306 replies that carry a Location.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

    // Two header sets: a GET's, and a POST's with its body's type; a POST turned into a GET by
    // a redirect switches to the first.
    SlistPtr getHeaders, postHeaders;
    auto append = [](SlistPtr& list, const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next != nullptr) {
            (void)list.release();
            list.reset(next);
        }
    };
    append(getHeaders, "Accept-Encoding: gzip");
    append(postHeaders, "Accept-Encoding: gzip");
    append(postHeaders, "Content-Type: " + request.contentType);
    append(postHeaders, "Expect:");  // no 100-continue round trip for large reports
    bool post = request.method == "POST";
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, post ? postHeaders.get() : getHeaders.get());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    for (int sent = 1;; ++sent) {
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY, proxy == nullptr || isLoopbackHost(url) ? "" : proxy);
        if (post) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        if (request.timeoutMs > 0) {
            // One limit for the whole chain: each hop gets what is left of it.
            long left = request.timeoutMs - elapsedMs(start);
            if (left <= 0)
                return fail("Operation timed out after " + std::to_string(request.timeoutMs) +
                            " milliseconds");
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left);
        }

        t = Transfer{};
        t.handle = h;
        t.readBody = request.readBody;
        errbuf[0] = '\0';
        CURLcode rc;
        {
            ActiveTransfer active(t);
            rc = curl_easy_perform(h);
        }

        if (t.stoppedAfterHeaders) {
            reply.obtained = true;
            reply.status = t.finalStatus;
            return reply;
        }
        if (rc != CURLE_OK && t.finalHeaders) {
            // The reply arrived; a failure while reading its body keeps what was read.
            reply.obtained = true;
            reply.status = t.finalStatus;
            reply.body = std::move(t.body);
            return reply;
        }
        if (rc != CURLE_OK && !t.redirect) {
            if (t.abortCause != nullptr) return fail(t.abortCause);
            return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
        }
        if (!t.redirect) {
            reply.obtained = true;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
            reply.body = std::move(t.body);
            return reply;
        }

        // A redirect (a failure while dropping its body does not matter).
        if (sent == kMaxRequests)
            return fail("Maximum (" + std::to_string(kMaxRequests - 1) + ") redirects followed");
        char* next = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        if (next == nullptr) return fail("failed to parse Location header");
        url = next;
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (post && (status == 301 || status == 302 || status == 303)) {
            // Now a GET without body, so without the body's Content-Type either.
            post = false;
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, getHeaders.get());
        }
    }
}

}  // namespace netcheck
