/*
 * Builds X.509 test certificates in memory with OpenSSL and writes them out as PEM. A certificate
 * goes through fixed stages: a new key, a bare certificate with serial, dates, subject and public
 * key, then issuer and extensions, and the signature last. The CA signs itself, and its key then
 * signs the server certificate, so the CA must exist first. Failed OpenSSL calls surface as
 * std::runtime_error through one shared check, which also covers file writes.
 */
#include "test_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace netcheck::testing {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

std::unique_ptr<EVP_PKEY, PkeyFree> newKey() {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// The context lets an extension be computed from the certificates: "hash" digests the public key
// of cert, and "keyid" reads the key identifier of issuer. cert must therefore have its public key
// before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so ext is still owned here. It is freed before the check, which
    // may throw.
    X509_EXTENSION_free(ext);
    check(added == 1, "X509_add_ext");
}

std::unique_ptr<X509, X509Free> newCertificate(EVP_PKEY* key, const std::string& commonName,
                                               Validity validity = {}) {
    std::unique_ptr<X509, X509Free> cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    // Clearing the top bit keeps the serial within 127 bits, so its DER integer needs no extra
    // leading zero byte: a first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
          "serial");
    BN_free(bn);
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.from) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.until) != nullptr, "notAfter");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0) == 1,
          "CN");
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    return cert;
}

}  // namespace

Certificate makeCA(const std::string& commonName) {
    Certificate ca;
    ca.key = newKey();
    ca.cert = newCertificate(ca.key.get(), commonName);
    X509* c = ca.cert.get();
    // Issuer equal to subject is what marks the certificate as self-issued; the signature below
    // uses its own key to match.
    check(X509_set_issuer_name(c, X509_get_subject_name(c)) == 1, "issuer");
    addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" extension is taken from this identifier, so the CA has to
    // carry it before it issues anything.
    addExtension(c, c, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names, dates and extensions; a later
    // change would invalidate it. X509_sign returns the signature's size, hence > 0 and not == 1.
    check(X509_sign(c, ca.key.get(), EVP_sha256()) > 0, "X509_sign");
    return ca;
}

Certificate issueServerCertificate(const Certificate& ca, const std::vector<std::string>& altNames,
                                   Validity validity) {
    Certificate leaf;
    leaf.key = newKey();
    leaf.cert = newCertificate(leaf.key.get(), "test server", validity);
    X509* c = leaf.cert.get();
    check(X509_set_issuer_name(c, X509_get_subject_name(ca.cert.get())) == 1, "issuer");
    std::string sans;
    for (const auto& n : altNames) sans += (sans.empty() ? "" : ",") + n;
    addExtension(c, ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, ca.cert.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(c, ca.cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(c, ca.cert.get(), NID_subject_alt_name, sans);
    addExtension(c, ca.cert.get(), NID_authority_key_identifier, "keyid");
    // Signed with the CA's key, not the leaf's own, so that it verifies against ca.pem.
    check(X509_sign(c, ca.key.get(), EVP_sha256()) > 0, "X509_sign");
    return leaf;
}

std::string toPEM(const X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer and is not null-terminated, so the text is copied by
    // length before bio is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

// Passing no cipher writes the key unencrypted, so it can be loaded without a passphrase.
std::string toPEM(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    check(bio != nullptr &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// dir_ is declared before path_ and so is constructed first; swapping the members would call
// file() on a folder not yet made.
TempFile::TempFile(const std::string& contents) : path_(dir_.file("file")) {
    std::ofstream out(path_, std::ios::binary);
    out << contents;
    check(static_cast<bool>(out), "write temporary file");
}

TempFile::~TempFile() = default;

void writeCertificateFiles(const std::string& dir, const std::vector<std::string>& extraNames,
                           Validity validity) {
    std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
    for (const std::string& name : extraNames) {
        unsigned char buffer[16];
        bool address = inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
                       inet_pton(AF_INET6, name.c_str(), buffer) == 1;
        names.push_back((address ? "IP:" : "DNS:") + name);
    }
    Certificate ca = makeCA("netcheck test CA");
    Certificate server = issueServerCertificate(ca, names, validity);
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out << text;
        check(static_cast<bool>(out), ("writing " + dir + "/" + name).c_str());
    };
    // The CA's private key is not written and is gone when this function returns, so a later call
    // makes an unrelated CA and replaces all three files together.
    write("ca.pem", toPEM(ca.cert.get()));
    write("server.pem", toPEM(server.cert.get()));
    write("server.key", toPEM(server.key.get()));
    std::filesystem::permissions(dir + "/server.key", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
}

}  // namespace netcheck::testing
