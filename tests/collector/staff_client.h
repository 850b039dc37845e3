// One HTTPS request to the staff pages with libcurl: headers kept, no redirects followed.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "collector_fixture.h"
#include "csv_rows.h"

namespace collector_test {

// Makes one blocking request per call: fetch sets up a new libcurl handle, appendTo collects
// headers and body into the Fetched, and the handle is freed before returning, so no cookie or
// connection carries over to the next call. A status of 0 means that no response came.
struct Fetched {
    long status = 0;
    std::string headers;
    std::string body;
};

// libcurl aborts the transfer if the callback returns anything but the number of bytes it was
// given.
inline size_t appendTo(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

inline Fetched fetch(const std::string& url, const std::vector<std::string>& headers,
                     const std::string* form = nullptr, long limitSeconds = 30) {
    Fetched out;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, limitSeconds);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    // Setting the fields makes the request a POST. libcurl does not copy them, so form must stay
    // unchanged until the transfer ends.
    if (form != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return out;
}

}  // namespace collector_test
