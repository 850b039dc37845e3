// The table of routes: which handler answers which method and path. Modules add their routes
// (an exact path, or a prefix such as "/admin/") to the table before the server starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http_message.h"

namespace collector {

struct Route {
    std::string method;
    std::string path;
    bool prefix = false;  // path ends in "/" and matches everything below it
    Handler handler;
};

struct Router {
    std::vector<Route> routes;
    // Paths below these (such as "/api/") are read by scripts: their 404 and 405 come as
    // {"error": ...} JSON, as their handlers' own errors do.
    std::vector<std::string> jsonPrefixes;
    // Everywhere else their 404 and 405 are this page (unset: plain text).
    std::function<HttpResponse(int status)> errorPage;
};

void addRoute(Router& router, std::string method, std::string path, Handler handler,
              bool prefix = false);

// The route's path for metrics: the matched route's own path, or "other", so that the label's
// values stay a small fixed set whatever clients ask for (a reference into the router, or to a
// constant).
const std::string& routeLabel(const Router& router, const std::string& path);

// Hands the request to its handler (HEAD to the GET handler); answers 404 for an unknown path and
// 405 (with Allow) for a known path asked with another method, in JSON below jsonPrefixes and
// as the error page elsewhere.
void dispatch(const Router& router, HttpRequest request, Responder respond);

}  // namespace collector
