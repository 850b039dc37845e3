// The pages anyone may open on the HTTPS listener: the front page at "/", which says what this
// service is and how a student gets and runs the tool (with the builds on the shelf and the
// staff login), and the 404 and 405 pages people see outside the API.
#pragma once

#include <vector>

#include "http_message.h"
#include "download_shelf.h"

namespace collector {

// staffLogin: the staff pages are on, so the page links their login.
HttpResponse frontPage(const std::vector<Download>& downloads, bool staffLogin);

// A Chinese page for a status the router or a download gives (404, 405, 503, ...).
HttpResponse publicErrorPage(int status);

// "12.3 MB", "512 字节".
std::string sizeText(std::uint64_t bytes);

}  // namespace collector
