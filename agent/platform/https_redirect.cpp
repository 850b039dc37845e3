/*
 * Decides from a reply's status and location whether a request chain ends, goes on or fails, and
 * strips passwords from addresses for error texts. Both jobs take addresses apart and rebuild them
 * through libcurl's URL handles, which UrlPtr frees on every return path. No state is kept between
 * calls, so the caller has to count the requests sent.
 */
#include "https_redirect.h"

#include <curl/curl.h>

#include <memory>

namespace netcheck {

namespace {

struct UrlFree {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

UrlPtr parseURL(const std::string& url) {
    UrlPtr u(curl_url());
    // With no flags set, libcurl refuses an address without a scheme, so relative ones give a null
    // pointer.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    return u;
}

std::string part(CURLU* u, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out = text;
    // libcurl allocated the text, so it is copied first and then released with curl_free.
    curl_free(text);
    return out;
}

}  // namespace

bool isFollowedRedirect(long status, bool hasLocation) {
    return hasLocation &&
           (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

std::string withoutPassword(const std::string& url) {
    UrlPtr u = parseURL(url);
    if (!u || part(u.get(), CURLUPART_PASSWORD).empty()) return url;
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    std::string out = part(u.get(), CURLUPART_URL);
    return out.empty() ? url : out;
}

NextHop nextHop(long status, bool post, const char* location, int sent) {
    NextHop hop;
    // A null location counts as present, so a redirect that could not be resolved fails below
    // instead of passing as the final answer.
    if (!isFollowedRedirect(status, location == nullptr || *location != '\0')) return hop;
    hop.kind = NextHop::Kind::Fail;
    // With sent at 10 the error reads "Maximum (9) redirects followed", as the first request was
    // no redirect.
    if (sent >= kMaxRequests) {
        hop.error = "Maximum (" + std::to_string(kMaxRequests - 1) + ") redirects followed";
        return hop;
    }
    UrlPtr u = location == nullptr ? UrlPtr() : parseURL(location);
    if (!u) {
        hop.error = "failed to parse Location header";
        return hop;
    }
    // Credentials in a redirect are never sent on; the error text never shows them either.
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    std::string next = part(u.get(), CURLUPART_URL);
    std::string scheme = part(u.get(), CURLUPART_SCHEME);
    if (scheme != "https") {
        hop.error = "redirect to non-HTTPS address \"" + next + "\" refused";
        return hop;
    }
    hop.kind = NextHop::Kind::Follow;
    hop.url = std::move(next);
    // A POST answered with 302 goes on as a GET; with 307 or 308 it stays a POST.
    hop.asGet = post && (status == 301 || status == 302 || status == 303);
    return hop;
}

}  // namespace netcheck
