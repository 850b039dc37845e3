/*
 * Reads the names and end date of an X.509 certificate into a CertificateFacts, then words them
 * for an operator. certificateFacts does the OpenSSL work; the three text functions need only its
 * result and the caller's now, both in Unix seconds. For the same facts and now, at most one of
 * expiredProblem and renewalWarning returns text, as they split at notAfter == now.
 */
#include "certificate_facts.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace collector {

namespace {

struct NamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// The byte count picks the family: 4 is IPv4, 16 is IPv6. An entry of another length gives "",
// which altNames leaves out.
std::string ipText(const ASN1_OCTET_STRING& ip) {
    char text[INET6_ADDRSTRLEN] = "";
    const int family = ip.length == 4 ? AF_INET : ip.length == 16 ? AF_INET6 : AF_UNSPEC;
    if (family == AF_UNSPEC || inet_ntop(family, ip.data, text, sizeof text) == nullptr) return "";
    return text;
}

std::string altNames(X509& cert) {
    // X509_get_ext_d2i hands over a decoded copy that must be freed here, or null without a usable
    // extension; the loop's condition covers null.
    const std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(&cert, NID_subject_alt_name, nullptr, nullptr)));
    std::string out;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        std::string one;
        if (name->type == GEN_DNS)
            one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
        else if (name->type == GEN_IPADD)
            one = ipText(*name->d.iPAddress);
        if (!one.empty()) out += (out.empty() ? "" : ", ") + one;
    }
    return out;
}

// The text stays "" without a common name, and is cut to 255 bytes if longer.
std::string commonName(X509& cert) {
    char text[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(&cert), NID_commonName, text, sizeof text);
    return text;
}

std::string utcDate(long long when) {
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
    return text;
}

// Rounds toward zero: 86399 seconds are 0 days, 86400 are 1.
long long wholeDays(long long seconds) {
    return seconds / (24 * 3600);
}

}  // namespace

CertificateFacts certificateFacts(X509& cert) {
    CertificateFacts facts;
    facts.names = altNames(cert);
    if (facts.names.empty()) facts.names = commonName(cert);
    std::tm tm{};
    // The broken-down time is UTC, hence timegm rather than mktime. If conversion fails, notAfter
    // stays 0, so the certificate counts as expired since 1970.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(&cert), &tm) == 1) facts.notAfter = timegm(&tm);
    return facts;
}

std::string describeCertificate(const CertificateFacts& facts, long long now) {
    const long long left = facts.notAfter - now;
    const std::string when = left >= 0 ? "in " + std::to_string(wholeDays(left)) + " days"
                                       : std::to_string(wholeDays(-left)) + " days ago";
    return "for " + (facts.names.empty() ? std::string("no name") : facts.names) +
           "; valid until " + utcDate(facts.notAfter) + " (" + when + ")";
}

std::string expiredProblem(const std::string& certFile, const CertificateFacts& facts,
                           long long now) {
    if (facts.notAfter > now) return "";
    return "certificate " + certFile + " expired on " + utcDate(facts.notAfter) + " (" +
           std::to_string(wholeDays(now - facts.notAfter)) + " days ago): renew it";
}

std::string renewalWarning(const std::string& certFile, const CertificateFacts& facts,
                           long long now) {
    const long long left = facts.notAfter - now;
    // With 30 days, the limit is 2592000 seconds, inclusive; zero or less is left to
    // expiredProblem.
    if (left <= 0 || left > std::chrono::seconds(kRenewWithin).count()) return "";
    return "warning: certificate " + certFile + " expires on " + utcDate(facts.notAfter) +
           ", in " + std::to_string(wholeDays(left)) + " days: renew it";
}

}  // namespace collector
