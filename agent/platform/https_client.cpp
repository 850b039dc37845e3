#include "https_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "close_on_exec.h"
#include "gzip_body.h"
#include "https_phase_timer.h"
#include "https_redirect.h"
#include "ip_text.h"
#include "no_proxy.h"
#include "text.h"
#include "trust_store.h"

#ifndef NETCHECK_VERSION
#define NETCHECK_VERSION "0"
#endif

namespace netcheck {

const char* const kUserAgent = "netcheck/" NETCHECK_VERSION;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxConnections = 100;
// A redirect's body is read and dropped so its connection can carry the next request; past
// this much the connection is given up instead.
constexpr std::size_t kMaxDroppedBody = 64 * 1024;

// libcurl's process-wide state and the connection cache (plus DNS cache and TLS sessions) that
// every request of the run shares, so the report can reuse the address lookup's connection.
// The two requests run on different threads but one after the other, by design: the report is
// sent only once the address lookup has ended. libcurl cannot share a connection between
// transfers that run at the same time, locks or not; the locks are what it asks of data shared
// across threads at all.
struct Pool {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
        static_cast<Pool*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) noexcept {
        static_cast<Pool*>(self)->locks[data].unlock();
    }

    Pool() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share = curl_share_init();
        if (share != nullptr) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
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

struct EasyCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Sets options on one easy handle and keeps the first failure, so that a refused option
// becomes the request's error instead of a silently different request.
class Options {
  public:
    explicit Options(CURL* handle) : handle_(handle) {}
    template <typename T>
    void set(CURLoption option, T value) {
        if (first_ != CURLE_OK) return;
        first_ = curl_easy_setopt(handle_, option, value);
    }
    bool failed() const { return first_ != CURLE_OK; }
    const char* error() const { return curl_easy_strerror(first_); }

  private:
    CURL* handle_;
    CURLcode first_ = CURLE_OK;
};

// What the callbacks of one request sent (one hop of a redirect chain) see and record.
struct Transfer {
    CURL* handle = nullptr;
    ReadBody readBody = ReadBody::IfOK;
    const BodySink* sink = nullptr;  // the caller's, or nullptr: keep the body here
    std::string body;
    bool sawLocation = false;  // the current reply has a non-empty Location header
    bool sawEncoding = false;  // the current reply named its Content-Encoding
    bool gzipBody = false;     // ... and it is gzip: the body is decoded on the way in
    GzipStream gunzip;
    bool redirect = false;             // the reply is a redirect we follow; its body is dropped
    std::size_t dropped = 0;           // bytes of a redirect's body dropped so far
    bool finalHeaders = false;         // the final reply's headers have arrived
    bool stoppedAfterHeaders = false;  // we ended the transfer on purpose right after them
    bool stoppedInBody = false;        // ... or once the body had given all that is wanted
    long finalStatus = 0;
    const char* abortCause = nullptr;  // set when a limit of ours ended the transfer
    // When the request's overall limit runs out (max(): none). libcurl checks its own timeout
    // only between reads; a gzip piece can inflate for long on a slow machine, so the
    // decompression checks this too.
    Clock::time_point deadline = Clock::time_point::max();
    bool overdue = false;  // the decompression ran past the deadline
    PhaseTimer phases;
};

// The value of a header line "Name: value\r\n", without the surrounding blanks and line end.
std::string_view headerValue(std::string_view line, std::string_view nameAndColon) {
    std::string_view value = line.substr(nameAndColon.size());
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    return value;
}

CURLcode onSslContext(CURL*, void* sslCtx, void*) noexcept {
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    // libcurl would otherwise load only its built-in bundle path.
    if (!loadTrustStore(ctx, systemTrustPaths())) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_info_callback(ctx, onTlsInfo);
    return CURLE_OK;
}

// Called about once a second and on every chunk: holds TCP and TLS to their own limits.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* t = static_cast<Transfer*>(userdata);
    t->abortCause = overdueCause(t->phases);
    return t->abortCause != nullptr ? 1 : 0;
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
    if (isFollowedRedirect(status, t->sawLocation)) {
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

// Hands one decoded piece of the final body on; false once no more is wanted.
bool deliver(Transfer& t, std::string_view piece) {
    if (t.sink != nullptr) return (*t.sink)(piece);
    std::size_t room = kMaxKeptBody - t.body.size();
    t.body.append(piece.substr(0, room));
    return piece.size() < room;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) noexcept {
    auto* t = static_cast<Transfer*>(userdata);
    std::size_t n = size * count;
    // A redirect's body, or what follows once the caller has all it wants, is dropped. A
    // little of it is read so that a reply which simply ends there keeps its connection for
    // the next request; past that, the transfer ends.
    if (t->redirect || t->stoppedInBody) {
        t->dropped += n;
        return t->dropped <= kMaxDroppedBody ? n : 0;
    }
    try {
        std::string_view chunk(data, n);
        if (!t->gzipBody) {
            if (!deliver(*t, chunk)) t->stoppedInBody = true;
            return n;
        }
        if (!t->gunzip) t->gunzip = newGzipStream();
        if (!t->gunzip) return 0;
        auto sink = [t](std::string_view piece) {
            if (Clock::now() >= t->deadline) {
                t->overdue = true;
                return false;
            }
            return deliver(*t, piece);
        };
        switch (gunzipChunk(*t->gunzip, chunk, sink)) {
            case GzipResult::More:
                return n;
            case GzipResult::Stopped:
                // Out of time ends the transfer as libcurl's own timeout would between reads.
                if (t->overdue) return 0;
                t->stoppedInBody = true;
                return n;
            case GzipResult::Corrupt:  // ends the reading; what was decoded so far is kept
                return 0;
        }
    } catch (...) {
    }
    return 0;
}

const char* firstNonEmptyEnv(const char* a, const char* b) {
    for (const char* name : {a, b}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return nullptr;
}

struct UrlFree {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

// The proxy for one hop: HTTPS_PROXY before https_proxy, unless NO_PROXY / no_proxy exempts
// the host or the host is localhost or a loopback address; "" means direct. libcurl's own
// choice prefers https_proxy, also honours ALL_PROXY, proxies loopback and reads NO_PROXY
// more narrowly, so the choice is made here and handed over explicitly.
std::string proxyFor(const std::string& url) {
    const char* proxy = firstNonEmptyEnv("HTTPS_PROXY", "https_proxy");
    if (proxy == nullptr) return {};
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return proxy;
    char* hostPart = nullptr;
    char* portPart = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &hostPart, 0) != CURLUE_OK) return proxy;
    std::string host = hostPart;
    curl_free(hostPart);
    int port = 443;
    if (curl_url_get(u.get(), CURLUPART_PORT, &portPart, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        port = std::atoi(portPart);
        curl_free(portPart);
    }
    if (isProxyExempt("localhost", host, port)) return {};
    std::string_view bare = host;
    if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    if (auto ip = parseIP(bare); ip && isLoopback(*ip)) return {};
    const char* exceptions = firstNonEmptyEnv("NO_PROXY", "no_proxy");
    if (exceptions != nullptr && isProxyExempt(exceptions, host, port)) return {};
    return proxy;
}

std::string methodWord(const std::string& method) {
    std::string word = method;
    for (std::size_t k = 1; k < word.size(); ++k)
        if (word[k] >= 'A' && word[k] <= 'Z') word[k] = static_cast<char>(word[k] - 'A' + 'a');
    return word;
}

// libcurl opens its connections without close-on-exec; these are opened with it.
curl_socket_t onOpenSocket(void*, curlsocktype, curl_sockaddr* address) noexcept {
    return openCloseOnExecSocket(address->family, address->socktype, address->protocol);
}

// The settings every hop shares: pool, identity, no decoding or redirects by libcurl.
void setCommon(Options& o, Pool& shared, char* errbuf) {
    o.set(CURLOPT_ERRORBUFFER, errbuf);
    o.set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    o.set(CURLOPT_NOSIGNAL, 1L);
    if (shared.share != nullptr) o.set(CURLOPT_SHARE, shared.share);
    o.set(CURLOPT_PROTOCOLS_STR, "https");
    o.set(CURLOPT_USERAGENT, kUserAgent);
    o.set(CURLOPT_NOPROXY, "");  // proxyFor decides; "" keeps libcurl from reading NO_PROXY
    o.set(CURLOPT_HTTPPROXYTUNNEL, 1L);
    o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // only the origin's replies
    // "Accept-Encoding: gzip" is sent as a plain header and only a gzip reply is decoded (in
    // onBody); libcurl's own decoding would also undo deflate or brotli, which nobody asked
    // for, and would inflate a body whole before we could stop it.
    o.set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Redirects are followed here rather than by libcurl, which would also follow 300, 305
    // and 306 replies, and to plain http.
    o.set(CURLOPT_FOLLOWLOCATION, 0L);
}

// Connection set-up limits, pool sizes and the silence limit.
void setLimits(Options& o, const HttpsRequest& request, Transfer& t) {
    // libcurl's connect timeout spans DNS, TCP and TLS together; it is the backstop here,
    // while the phase timers hold TCP and TLS to their own limits.
    o.set(CURLOPT_CONNECTTIMEOUT_MS, kTcpConnectLimitMs + kTlsHandshakeLimitMs);
    o.set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    o.set(CURLOPT_MAXCONNECTS, kMaxConnections);
    o.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    o.set(CURLOPT_LOW_SPEED_TIME, request.silenceLimitSeconds);
#if CURL_AT_LEAST_VERSION(7, 87, 0)
    // A lookup of the service's host that is still running when a limit ends the request is
    // left behind instead of waited for.
    o.set(CURLOPT_QUICK_EXIT, 1L);
#endif
    o.set(CURLOPT_NOPROGRESS, 0L);
    o.set(CURLOPT_XFERINFOFUNCTION, onProgress);
    o.set(CURLOPT_XFERINFODATA, &t);
    o.set(CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
    o.set(CURLOPT_SOCKOPTDATA, &t.phases);
}

// TLS 1.2-1.3, ALPN h2 then http/1.1, the system's trust store, the handshake timer.
void setTls(Options& o) {
    o.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    constexpr long kNewest = CURL_SSLVERSION_MAX_TLSv1_3;  // the flag's enum differs from TLSv1_2's
    o.set(CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2} | kNewest);
    o.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    o.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    o.set(CURLOPT_SSL_CTX_FUNCTION, onSslContext);
}

void setCallbacks(Options& o, Transfer& t) {
    o.set(CURLOPT_HEADERFUNCTION, onHeader);
    o.set(CURLOPT_HEADERDATA, &t);
    o.set(CURLOPT_WRITEFUNCTION, onBody);
    o.set(CURLOPT_WRITEDATA, &t);
}

// Two header sets: a GET's, and a POST's with its body's type; a POST turned into a GET by a
// redirect switches to the first.
struct HeaderSets {
    SlistPtr get, post;
};

HeaderSets makeHeaderSets(const std::string& contentType) {
    auto append = [](SlistPtr& list, const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next != nullptr) {
            (void)list.release();
            list.reset(next);
        }
    };
    HeaderSets sets;
    append(sets.get, "Accept-Encoding: gzip");
    append(sets.post, "Accept-Encoding: gzip");
    append(sets.post, "Content-Type: " + contentType);
    append(sets.post, "Expect:");  // no 100-continue round trip for large reports
    return sets;
}

// The options that change from hop to hop: address, proxy, method, what is left of the limit.
void setHop(Options& o, const std::string& url, const std::string& proxy, bool post,
            const HttpsRequest& request, long leftMs) {
    o.set(CURLOPT_URL, url.c_str());
    o.set(CURLOPT_PROXY, proxy.c_str());
    if (post) {
        o.set(CURLOPT_POST, 1L);
        o.set(CURLOPT_POSTFIELDS, request.body.data());
        o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        o.set(CURLOPT_HTTPGET, 1L);
    }
    if (request.timeoutMs > 0) o.set(CURLOPT_TIMEOUT_MS, leftMs);
}

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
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
    // What the handle points at is declared before it, so it is destroyed after it.
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = "";
    const HeaderSets headers = makeHeaderSets(request.contentType);
    bool post = request.method == "POST";

    EasyPtr easy(curl_easy_init());
    if (!easy) return fail("cannot create HTTP client");
    CURL* h = easy.get();

    Options options(h);
    setCommon(options, shared, errbuf);
    setLimits(options, request, t);
    setTls(options);
    setCallbacks(options, t);
    options.set(CURLOPT_HTTPHEADER, post ? headers.post.get() : headers.get.get());
    if (options.failed()) return fail(options.error());

    for (int sent = 1;; ++sent) {
        // One limit for the whole chain: each hop gets what is left of it.
        long left = request.timeoutMs - elapsedMs(start);
        if (request.timeoutMs > 0 && left <= 0)
            return fail("Operation timed out after " + std::to_string(request.timeoutMs) +
                        " milliseconds");
        setHop(options, url, proxyFor(url), post, request, left);
        if (options.failed()) return fail(options.error());

        t = Transfer{};
        t.handle = h;
        t.phases.scale = std::max(1L, request.phaseLimitScale);
        if (request.timeoutMs > 0)
            t.deadline = start + std::chrono::milliseconds(request.timeoutMs);
        t.readBody = request.readBody;
        t.sink = request.onBody ? &request.onBody : nullptr;
        errbuf[0] = '\0';
        CURLcode rc;
        {
            ActivePhaseTimer active(t.phases);
            rc = curl_easy_perform(h);
        }

        if (t.stoppedAfterHeaders || t.stoppedInBody || (rc != CURLE_OK && t.finalHeaders)) {
            // The reply arrived; we stopped reading on purpose, or a failure while reading its
            // body keeps what was read.
            reply.obtained = true;
            reply.status = t.finalStatus;
            reply.body = std::move(t.body);
            return reply;
        }
        if (rc != CURLE_OK && !t.redirect) {
            if (t.abortCause != nullptr) return fail(t.abortCause);
            return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (!t.redirect) {
            reply.obtained = true;
            reply.status = status;
            reply.body = std::move(t.body);
            return reply;
        }

        // A redirect (a failure while dropping its body does not matter).
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        NextHop next = nextHop(status, post, location, sent);
        if (next.kind == NextHop::Kind::Fail) return fail(next.error);
        url = std::move(next.url);
        if (next.asGet) {
            // Now a GET without body, so without the body's Content-Type either.
            post = false;
            options.set(CURLOPT_HTTPHEADER, headers.get.get());
        }
    }
}

}  // namespace netcheck
