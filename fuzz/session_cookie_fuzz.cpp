// The staff session cookie as the collector reads it: cookieValue picks the cookie out of a
// Cookie header and checkSessionToken judges it. Properties:
// - cookieValue gives a part of the header, and finds a cookie written name=value in it;
// - a token whose MAC is right (made here with OpenSSL's HMAC, independently of admin_auth) is
//   accepted exactly when its expiry field is 1 to 18 digits, later than now, and the token
//   is at most 256 bytes; the same token is refused under another key and with any byte of its
//   MAC changed;
// - the input as a token is refused unless it carries the MAC of the key.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "admin_auth.h"
#include "fuzz_check.h"
#include "query_text.h"
#include "text.h"

namespace {

using netcheck::fuzz::require;

const std::string kKey(32, '\x5a');
const std::string kOtherKey(32, '\xa5');
constexpr std::string_view kName = "__Host-netcheck_admin";

std::string macHex(const std::string& key, std::string_view body) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &length);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 15];
    }
    return hex;
}

// When a correctly signed token with this body is still valid.
bool validBody(std::string_view body, std::int64_t now, std::size_t tokenSize) {
    if (tokenSize > 256) return false;
    const std::size_t dot = body.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 18) return false;
    std::int64_t expires = 0;
    for (char c : body.substr(0, dot)) {
        if (c < '0' || c > '9') return false;
        expires = expires * 10 + (c - '0');
    }
    return now < expires && dot + 1 < body.size();  // and it names a session
}

void checkCookieValue(std::string_view header, std::string_view value) {
    const std::string got = collector::cookieValue(header, kName);
    require(got.empty() || header.find(got) != std::string_view::npos,
            "a cookie's value is part of the header");
    require(got.size() <= header.size(), "a cookie's value is no longer than the header");
    // Written alone, a value without ';' and without surrounding white space comes back whole.
    if (value.find(';') == std::string_view::npos && netcheck::trimSpace(value) == value) {
        const std::string alone = std::string(kName) + "=" + std::string(value);
        require(collector::cookieValue(alone, kName) == value, "name=value gives value");
        require(
            collector::cookieValue("a=1; " + alone + "; " + std::string(header), kName) == value,
            "the first cookie of the name wins");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::int64_t now = in.ConsumeIntegralInRange<std::int64_t>(0, 1LL << 40);
    const std::string body = in.ConsumeRandomLengthString(512);
    const std::string header = in.ConsumeRemainingBytesAsString();

    checkCookieValue(header, body);

    // The input as it stands is accepted only if it carries its own right MAC, which no input
    // but one made with the key can.
    const std::size_t last = header.rfind('.');
    require(collector::checkSessionToken(kKey, header, now).empty() ||
                (last != std::string::npos &&
                 header.substr(last + 1) == macHex(kKey, header.substr(0, last))),
            "a token without its MAC is refused");

    const std::string mac = macHex(kKey, body);
    const std::string token = body + "." + mac;
    const std::string id = collector::checkSessionToken(kKey, token, now);
    const bool accepted = !id.empty();
    require(accepted == validBody(body, now, token.size()),
            "a signed token is accepted exactly while its expiry is ahead");
    require(!accepted || id == body.substr(body.find('.') + 1), "the token names its session");
    require(collector::checkSessionToken(kOtherKey, token, now).empty(),
            "a token is refused under another key");
    if (accepted) {
        std::string forged = token;
        const std::size_t at = token.size() - 1 - static_cast<std::size_t>(now % 64);
        forged[at] = forged[at] == '0' ? '1' : '0';
        require(collector::checkSessionToken(kKey, forged, now).empty(),
                "a token with a changed MAC is refused");
        require(collector::checkSessionToken(kKey, token, INT64_MAX).empty(),
                "a token is refused once its expiry has passed");
    }
    return 0;
}
