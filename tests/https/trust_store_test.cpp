// Which chains the agent trusts: a CA found only in a hashed directory, only in a bundle file,
// or nowhere; checked with real handshakes against a TLS server on loopback.
#include "trust_store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "https_test_base.h"
#include "public_ip.h"
#include "temp_dir.h"
#include "tls_service.h"

namespace netcheck::testing {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and closed
// before a later handshake reads the file. An existing file is replaced, not appended to.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The CA as "<subject hash>.0" in dir, as c_rehash / openssl rehash would name it.
void addHashed(const fs::path& dir, const Certificate& ca) {
    // %08lx pads the hash to eight digits: 0x1a2b3c becomes "001a2b3c.0", the name OpenSSL looks
    // up in a certificate directory. The name takes 10 characters and a terminator, so 16 bytes
    // are enough.
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.cert.get()));
    writeFile(dir / name, toPEM(ca.cert.get()));
}

// One handshake with localhost's certificate; true when the chain verified.
bool handshakeVerifies(int port, const TrustPaths& paths) {
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()),
                                                     SSL_CTX_free);
    // Without SSL_VERIFY_PEER a client completes the handshake even when the chain does not
    // verify, and SSL_connect could not tell the cases apart.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A store that fails to load counts as untrusted. Returning before the socket is opened leaves
    // nothing to close.
    if (!loadTrustStore(ctx.get(), paths)) return false;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        // The connection is made by address, so the name to check has to be given here. The result
        // is therefore true only if the certificate also matches "localhost".
        SSL_set1_host(ssl, "localhost");
        ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
        // SSL_set_fd does not hand over ownership of the socket, so it is closed separately below,
        // after the SSL object is gone.
        SSL_free(ssl);
    }
    close(fd);
    return ok;
}

// GoogleTest builds a new fixture for each test, so the three directories start out empty and each
// test fills in just what it needs. other_ is a CA that the server's certificate does not come
// from, used to make stores that are valid but do not help.
class TrustStoreTest : public HttpsTest {
  protected:
    TrustStoreTest()
        : other_(makeCA("some other CA")),
          service_(
              serverCert_,
              routes({{"/api/ip", {200, R"({"ip":"203.0.113.7"})", "application/json", {}, {}}}})) {
    }

    Certificate other_;
    TlsService service_;
    test::TempDir hashed_{"netcheck-trust"}, plain_{"netcheck-trust"},
        otherHashed_{"netcheck-trust"};
};

TEST_F(TrustStoreTest, ChainIsTrustedWhereverTheCALives) {
    addHashed(hashed_.path, ca_);
    addHashed(otherHashed_.path, other_);
    // This directory has files but no hashed names. Even with bundle.pem in it, a directory lookup
    // finds no CA here.
    writeFile(plain_.file("readme.txt"), "no certificates here\n");
    const std::string bundle = plain_.file("bundle.pem");
    // The needed CA comes second, so loading just the first certificate of a bundle would fail the
    // cases that use it.
    writeFile(bundle, toPEM(other_.cert.get()) + toPEM(ca_.cert.get()));
    const std::string otherBundle = plain_.file("other.pem");
    writeFile(otherBundle, toPEM(other_.cert.get()));
    const std::string hashed = hashed_.path, plain = plain_.path, otherDir = otherHashed_.path;
    // The directory without a match comes first, so the lookup has to go on to the second entry.
    const std::string twoDirs = plain + ":" + hashed;

    // The paths stand in the order SSL_CERT_FILE, SSL_CERT_DIR, default bundle, default directory.
    // In the case with another CA's directory the default bundle does hold the right CA, yet the
    // result must be false: a directory with hashed entries keeps that bundle out of use.
    struct {
        const char* name;
        TrustPaths paths;
        bool trusted;
    } cases[] = {
        {"CA only in the default hashed directory",
         {nullptr, nullptr, otherBundle.c_str(), hashed.c_str()},
         true},
        {"CA only in SSL_CERT_DIR",
         {nullptr, hashed.c_str(), otherBundle.c_str(), plain.c_str()},
         true},
        {"second of two SSL_CERT_DIR entries", {nullptr, twoDirs.c_str(), nullptr, nullptr}, true},
        {"no hashed entries: the default bundle",
         {nullptr, nullptr, bundle.c_str(), plain.c_str()},
         true},
        {"CA only in SSL_CERT_FILE",
         {bundle.c_str(), plain.c_str(), otherBundle.c_str(), plain.c_str()},
         true},
        {"SSL_CERT_FILE and the default directory",
         {otherBundle.c_str(), nullptr, nullptr, hashed.c_str()},
         true},
        {"untrusted: another CA's directory",
         {nullptr, otherDir.c_str(), bundle.c_str(), plain.c_str()},
         false},
        {"untrusted: another CA's bundle",
         {nullptr, nullptr, otherBundle.c_str(), plain.c_str()},
         false},
        {"untrusted: nothing at all",
         {nullptr, "/nonexistent", "/nonexistent.pem", nullptr},
         false},
    };
    // EXPECT_EQ lets the remaining cases run after a failure, and the name tells which one failed.
    for (const auto& c : cases)
        EXPECT_EQ(handshakeVerifies(service_.port(), c.paths), c.trusted) << c.name;
}

// The agent's own requests find the CA through SSL_CERT_DIR alone.
TEST_F(TrustStoreTest, ServiceReachedThroughAHashedDirectoryOnly) {
    addHashed(hashed_.path, ca_);
    env_.set("SSL_CERT_FILE", "");
    env_.set("SSL_CERT_DIR", hashed_.path);
    // The host must be "localhost" to match the certificate, and the expected address is the one
    // the fixture's route serves.
    EXPECT_EQ(fetchPublicIP(service_.baseURL("localhost")), "203.0.113.7");
}

}  // namespace
}  // namespace netcheck::testing
