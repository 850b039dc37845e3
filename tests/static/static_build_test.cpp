// The static build links the minimal OpenSSL flavour of libcurl, and its agent executables load
// nothing from the system but glibc.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using netcheck::test::ChildProcess;

// Empty items are dropped: "a::b" split at ':' gives "a" and "b", and an empty text gives an empty
// list.
std::vector<std::string> splitList(const std::string& text, char sep) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, sep);) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

// The libcurl linked here is the one netcheck_core gives every agent executable.
TEST(StaticBuild, LibcurlIsTheMinimalOpenSslFlavour) {
    // The constant comes from the headers, but the returned data describes the library actually
    // linked, which is what the checks below are about.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);

    // Unwanted features are listed as well, so one that creeps into the build fails the test just
    // as a missing one does.
    struct Feature {
        int bit;
        const char* name;
        bool wanted;
    };
    const Feature features[] = {
        {CURL_VERSION_SSL, "SSL", true},          {CURL_VERSION_HTTP2, "HTTP2", true},
        {CURL_VERSION_LIBZ, "libz", true},        {CURL_VERSION_ASYNCHDNS, "AsynchDNS", true},
        {CURL_VERSION_IPV6, "IPv6", true},        {CURL_VERSION_HTTPS_PROXY, "HTTPS-proxy", true},
        {CURL_VERSION_GSSAPI, "GSS-API", false},  {CURL_VERSION_KERBEROS5, "Kerberos", false},
        {CURL_VERSION_SPNEGO, "SPNEGO", false},   {CURL_VERSION_IDN, "IDN", false},
        {CURL_VERSION_PSL, "PSL", false},         {CURL_VERSION_BROTLI, "brotli", false},
        {CURL_VERSION_ZSTD, "zstd", false},       {CURL_VERSION_GSASL, "gsasl", false},
        {CURL_VERSION_NTLM_WB, "NTLM_WB", false}, {CURL_VERSION_HTTP3, "HTTP3", false},
    };
    for (const Feature& f : features) {
        EXPECT_EQ((info->features & f.bit) != 0, f.wanted) << f.name;
    }

    ASSERT_NE(info->ssl_version, nullptr);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with "OpenSSL/"; another TLS backend gives npos.
    EXPECT_EQ(std::string(info->ssl_version).rfind("OpenSSL/", 0), 0u) << info->ssl_version;
    // libcurl leaves these version strings null when the library in question is not built in.
    EXPECT_NE(info->libz_version, nullptr);
    EXPECT_NE(info->nghttp2_version, nullptr);
    // The threaded resolver, not c-ares; no SSH or IDN library.
    EXPECT_EQ(info->ares, nullptr);
    EXPECT_EQ(info->libssh_version, nullptr);
    EXPECT_EQ(info->libidn, nullptr);

    // A set makes the comparison independent of order, and equality makes an extra protocol such
    // as ftp fail too.
    std::set<std::string> protocols;
    for (const char* const* p = info->protocols; *p != nullptr; ++p) protocols.insert(*p);
    EXPECT_EQ(protocols, (std::set<std::string>{"http", "https"}));
}

// Runs ldd on each agent and matches the first word of each output line against the allowed names.
TEST(StaticBuild, AgentExecutablesLoadOnlyGlibc) {
    // glibc and its loader; libpthread, libdl and librt are parts of glibc on older releases.
    const std::regex glibcFamily(
        R"(^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|)"
        R"(librt\.so\.1|/\S*ld-linux\S*\.so\.\d+)$)");
    const std::vector<std::string> agents = splitList(AGENT_BINARIES, ':');
    // With no agents the loop would check nothing and the test would pass.
    ASSERT_FALSE(agents.empty());
    for (const std::string& agent : agents) {
        ChildProcess ldd({"/usr/bin/ldd", agent});
        ASSERT_TRUE(ldd.started()) << ldd.startError();
        ASSERT_TRUE(ldd.wait(std::chrono::seconds(30)));
        // ldd also exits with an error for a file that is not a dynamic executable, so a fully
        // static agent fails here.
        ASSERT_EQ(ldd.exitCode(), 0) << agent << ": " << ldd.out() << ldd.err();
        bool sawLibc = false;
        for (const std::string& line : splitList(ldd.out(), '\n')) {
            // "libc.so.6 => /lib/libc.so.6 (0x...)" yields "libc.so.6". The loader's line begins
            // with its path, such as /lib64/ld-linux-x86-64.so.2, which is why the pattern has an
            // alternative starting with a slash.
            std::istringstream words(line);
            std::string library;
            words >> library;
            if (library.empty()) continue;
            EXPECT_TRUE(std::regex_match(library, glibcFamily)) << agent << " loads " << line;
            sawLibc = sawLibc || library == "libc.so.6";
        }
        // Guards against ldd output that names no libraries, which would pass the loop above
        // unnoticed.
        EXPECT_TRUE(sawLibc) << agent << ": " << ldd.out();
    }
}

}  // namespace
