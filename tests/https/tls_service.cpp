/*
 * Runs an HTTPS server on its own thread, keeps a copy of each GET or POST it handles, and answers
 * with what a caller-supplied function returns. The constructor returns only once the server is
 * running. One mutex guards the recorded requests, the ALPN list and the stop flag, since server
 * threads write while the test reads. routes builds such a reply function from a table, and gzip
 * prepares compressed bodies for it.
 */
#include "tls_service.h"

#include <openssl/ssl.h>
#include <zlib.h>

#include <set>
#include <stdexcept>

namespace netcheck::testing {

TlsService::TlsService(const Certificate& serverCert, ReplyFor replyFor, const std::string& host)
    : server_(serverCert.cert.get(), serverCert.key.get()), replyFor_(std::move(replyFor)) {
    if (!server_.is_valid()) throw std::runtime_error("httplib SSLServer not valid");
    // The callback keeps a raw pointer to this object, so the object must stay at one address
    // while the server lives.
    SSL_CTX_set_alpn_select_cb(server_.ssl_context(), selectALPN, this);
    server_.set_keep_alive_timeout(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // Binding apart from listening makes the port known before the thread starts.
    port_ = server_.bind_to_any_port(host);
    if (port_ <= 0) throw std::runtime_error("cannot bind " + host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsService::~TlsService() {
    {
        // Setting the flag under the mutex keeps a delayed handler from missing the notification
        // between its check and its sleep.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

// Records what the client offers and picks http/1.1, the only protocol httplib speaks.
int TlsService::selectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                           const unsigned char* in, unsigned int inlen, void* self) {
    std::vector<std::string> offered;
    int chosen = -1;
    // Each entry is a length byte followed by the name. For 2 "h2" 8 "http/1.1", k goes 0, 3, 12;
    // chosen is 3, so out points at offset 4 with length 8.
    for (unsigned int k = 0; k < inlen;) {
        unsigned int len = in[k];
        if (k + 1 + len > inlen) break;
        std::string proto(reinterpret_cast<const char*>(in + k + 1), len);
        if (proto == "http/1.1") chosen = static_cast<int>(k);
        offered.push_back(proto);
        k += 1 + len;
    }
    auto* service = static_cast<TlsService*>(self);
    {
        std::lock_guard lock(service->mutex_);
        service->alpn_ = offered;
    }
    // The handshake goes on without an agreed protocol.
    if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;
    *out = in + chosen + 1;
    *outlen = in[chosen];
    return SSL_TLSEXT_ERR_OK;
}

std::string TlsService::baseURL(const std::string& hostInURL) const {
    return "https://" + hostInURL + ":" + std::to_string(port_);
}

void TlsService::handle(const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen{req.method, req.path, req.body, req.headers, req.remote_port};
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
    }
    // Called without the lock, so the function may itself call requests(), which already includes
    // this request.
    CannedReply reply = replyFor_(seen);
    if (reply.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // The wait releases the mutex, so other requests proceed meanwhile. Stopping ends it
        // early, and the reply is still filled in.
        stopping_.wait_for(lock, reply.delay, [this] { return stopped_; });
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.body.empty()) res.set_content(reply.body, reply.contentType);
}

std::vector<SeenRequest> TlsService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Requests from ports 50001, 50001 and 50002 give 2. A connection that carried no handled request
// is not counted.
std::size_t TlsService::connections() const {
    std::lock_guard lock(mutex_);
    std::set<int> ports;
    for (const auto& r : requests_) ports.insert(r.remotePort);
    return ports.size();
}

std::vector<std::string> TlsService::alpnOffered() const {
    std::lock_guard lock(mutex_);
    return alpn_;
}

ReplyFor routes(std::vector<std::pair<std::string, CannedReply>> table) {
    return [table = std::move(table)](const SeenRequest& req) {
        // Paths must match exactly, and the first of any duplicates wins.
        for (const auto& [path, reply] : table)
            if (path == req.path) return reply;
        return CannedReply{404, "no route", "text/plain", {}, {}};
    };
}

std::string gzip(const std::string& data) {
    z_stream z{};
    // Window bits 15 plus 16 select the gzip wrapper instead of the zlib one.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The buffer is sized for the worst case because deflate is called just once, with Z_FINISH;
    // anything but Z_STREAM_END then means failure.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

}  // namespace netcheck::testing
