// The front page's routes on the HTTPS listener: "/", its stylesheet and the downloads under
// "/downloads/", and the Chinese 404 and 405 pages of every path outside the API.
#pragma once

#include <string>

#include "router.h"
#include "download_shelf.h"

namespace collector {

struct FrontViews {
    DownloadShelf shelf;
    bool staffLogin = false;  // the staff pages are on
};

// Starts the shelf on downloadsDir (empty: nothing to download).
void startFrontViews(FrontViews& views, const std::string& downloadsDir, bool staffLogin);

// views must outlive the router.
void addFrontRoutes(Router& router, FrontViews& views);

}  // namespace collector
