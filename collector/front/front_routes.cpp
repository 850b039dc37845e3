/*
 * Connects the public pages to the router. Startup fills FrontViews and starts its shelf; the
 * handlers then read that same object by reference on each request, so the front page lists what
 * the shelf holds at that moment.
 */
#include "front_routes.h"

#include "front_page.h"
#include "html.h"

namespace collector {

namespace {

// Serves as both the route and the length cut from the path: "/downloads/netcheck" asks the shelf
// for "netcheck". The links in downloadTable spell the same prefix.
constexpr std::string_view kDownloads = "/downloads/";

}  // namespace

void startFrontViews(FrontViews& views, const std::string& downloadsDir, bool staffLogin) {
    views.staffLogin = staffLogin;
    startShelf(views.shelf, downloadsDir);
}

void addFrontRoutes(Router& router, FrontViews& views) {
    router.errorPage = publicErrorPage;
    addRoute(router, "GET", "/", [&views](HttpRequest, Responder respond) {
        respond(frontPage(shelfListing(views.shelf), views.staffLogin));
    });
    addRoute(router, "GET", "/style.css", [](HttpRequest, Responder respond) {
        HttpResponse css;
        css.contentType = "text/css; charset=utf-8";
        css.body = styleSheet();
        respond(std::move(css));
    });
    addRoute(
        router, "GET", std::string(kDownloads),
        [&views](HttpRequest request, Responder respond) {
            // The decoded path's last part names a listed file exactly, or nothing.
            serveShelfFile(views.shelf, request.path.substr(kDownloads.size()), publicErrorPage,
                           respond);
        },
        true);
}

}  // namespace collector
