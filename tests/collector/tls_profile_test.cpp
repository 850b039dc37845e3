// The TLS profile as real clients see it: openssl s_client offering one suite at a time, and
// libcurl with the agent's settings (TLS 1.2 or newer, ALPN h2 then http/1.1).
#include "child_process.h"
#include "collector_fixture.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace collector_test {
namespace {

using netcheck::test::runCommand;

// A self-signed RSA certificate for 127.0.0.1, as most public CAs hand out: RSA is what
// makes RSA key exchange possible at all.
bool makeRsaCertificate(const std::string& dir) {
    const auto made =
        runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    dir + "/rsa.key", "-out", dir + "/rsa.pem", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                   60s);
    return made.finished && made.exitCode == 0;
}

// Whether a TLS handshake offering only these suites (and protocol flag) succeeds.
bool handshakes(int port, const std::vector<std::string>& offer) {
    std::vector<std::string> argv = {"openssl",     "s_client",
                                     "-connect",    "127.0.0.1:" + std::to_string(port),
                                     "-servername", "localhost"};
    argv.insert(argv.end(), offer.begin(), offer.end());
    const auto run = runCommand(argv, 20s);
    return run.finished && run.exitCode == 0;
}

// Whether the OpenSSL at hand offers this suite at all: some builds leave out DHE, and then
// the collector serves without it and no client can ask for it.
bool opensslOffers(const char* suite) {
    SSL_CTX* probe = SSL_CTX_new(TLS_server_method());
    const bool offered = probe != nullptr && SSL_CTX_set_cipher_list(probe, suite) == 1;
    SSL_CTX_free(probe);
    ERR_clear_error();
    return offered;
}

// A GET as the agent makes it: TLS 1.2 to 1.3, ALPN h2 and http/1.1.
Reply agentGet(const std::string& url, const std::string& ca) {
    Client client("");
    client.ca = ca;
    curl_easy_setopt(client.curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    constexpr long kNewest = CURL_SSLVERSION_MAX_TLSv1_3;  // its enum differs from TLSv1_2's
    curl_easy_setopt(client.curl, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2} | kNewest);
    return client.request(url);
}

struct Offer {
    const char* name;
    std::vector<std::string> flags;
    bool accepted;
};

TEST_F(CollectorTest, OffersOnlyForwardSecretAeadSuitesOnTls12AndTls13) {
    ASSERT_TRUE(makeRsaCertificate(dir.path));
    ASSERT_TRUE(startCollector(process,
                               {"--listen", "127.0.0.1:0", "--cert", dir.path + "/rsa.pem", "--key",
                                dir.path + "/rsa.key", "--db", dbPath},
                               dir.path));
    port = waitUntilListening(process, 60s);
    ASSERT_NE(port, 0) << stderrText();
    const std::vector<Offer> offers = {
        {"CBC with ECDHE", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},
        {"CBC with ECDHE, SHA-384", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"}, false},
        {"RSA key exchange, GCM", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},
        {"RSA key exchange, CBC", {"-tls1_2", "-cipher", "AES256-SHA"}, false},
        {"DHE with CBC", {"-tls1_2", "-cipher", "DHE-RSA-AES128-SHA"}, false},
        {"ECDHE with GCM", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
        {"ECDHE with ChaCha20", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
        {"DHE with GCM", {"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"},
         opensslOffers("DHE-RSA-AES256-GCM-SHA384")},
        {"TLS 1.3", {"-tls1_3"}, true},
    };
    for (const Offer& offer : offers) {
        SCOPED_TRACE(offer.name);
        EXPECT_EQ(handshakes(port, offer.flags), offer.accepted);
    }
    const Reply reply = agentGet(base() + "/api/ip", dir.path + "/rsa.pem");
    EXPECT_EQ(reply.status, 200) << curl_easy_strerror(reply.code);
}

TEST_F(CollectorTest, TlsCiphersReplacesTheTls12Suites) {
    // An operator who must serve an old client: one CBC suite beside an AEAD one.
    start("127.0.0.1:0", {"--tls-ciphers", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256"});
    EXPECT_TRUE(handshakes(port, {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}));
    EXPECT_FALSE(handshakes(port, {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}));
    EXPECT_TRUE(handshakes(port, {"-tls1_3"}));
    const Reply reply = agentGet(base() + "/api/ip", caFile());
    EXPECT_EQ(reply.status, 200) << curl_easy_strerror(reply.code);
}

}  // namespace
}  // namespace collector_test
