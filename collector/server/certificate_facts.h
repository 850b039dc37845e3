// What an operator needs to know of the served certificate: whom it names and until when it
// holds. An expired one is refused (agents would refuse it anyway, without saying why); one
// that ends within kRenewWithin is loaded with a warning.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <string>

namespace collector {

inline constexpr std::chrono::hours kRenewWithin{30 * 24};

struct CertificateFacts {
    std::string names;       // its subjectAltName entries (DNS and IP), else its common name
    long long notAfter = 0;  // Unix seconds
};

CertificateFacts certificateFacts(X509& cert);

// "for localhost, 127.0.0.1; valid until 2027-01-31 12:00 UTC (in 44 days)".
std::string describeCertificate(const CertificateFacts& facts, long long now);

// Why the certificate file cannot serve now ("" when it can): it has expired.
std::string expiredProblem(const std::string& certFile, const CertificateFacts& facts,
                           long long now);

// A warning when it ends within kRenewWithin, else "".
std::string renewalWarning(const std::string& certFile, const CertificateFacts& facts,
                           long long now);

}  // namespace collector
