// A certificate authority made at test time, and server certificates it issues, so the client
// can be pointed at a real TLS server on loopback that it trusts through SSL_CERT_FILE.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace netcheck::testing {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct Certificate {
    std::unique_ptr<X509, X509Free> cert;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

// A self-signed CA certificate with a fresh P-256 key.
Certificate makeCA(const std::string& commonName);

// When a certificate holds, in seconds from now.
struct Validity {
    long from = -3600;
    long until = 90L * 24 * 3600;
};

// A server certificate signed by ca. altNames are subjectAltName entries such as
// "DNS:localhost" or "IP:127.0.0.1".
Certificate issueServerCertificate(const Certificate& ca, const std::vector<std::string>& altNames,
                                   Validity validity = {});

std::string toPEM(const X509* cert);
std::string toPEM(EVP_PKEY* key);

// A fresh CA and a server certificate it signed, as files in dir (made if missing): ca.pem,
// server.pem and server.key (mode 0600, as a server wants its key). The certificate names
// localhost, 127.0.0.1 and ::1, and each of extraNames (an address, or else a DNS name). Throws
// when a file cannot be written.
void writeCertificateFiles(const std::string& dir, const std::vector<std::string>& extraNames = {},
                           Validity validity = {});

// A file in a fresh temporary folder, removed with it when the object goes.
class TempFile {
  public:
    explicit TempFile(const std::string& contents);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    test::TempDir dir_{"netcheck-https"};
    std::string path_;
};

}  // namespace netcheck::testing
