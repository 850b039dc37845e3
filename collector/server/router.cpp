/*
 * Finds the handler for a request by walking the routes in the order they were added; the first
 * whose path and method both fit takes the request and the responder. Routes that fit by path
 * alone are remembered on the way, which tells a 405 from a 404 at the end. The metrics label
 * comes from the same path test but ignores the method.
 */
#include "router.h"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace collector {

namespace {

// A path shorter than the prefix compares unequal, so "/admin" does not match the prefix
// "/admin/".
bool matches(const Route& route, const std::string& path) {
    if (!route.prefix) return route.path == path;
    return path.compare(0, route.path.size(), route.path) == 0;
}

// The router's own refusals: JSON where scripts read the errors, else the error page people read.
HttpResponse routingError(const Router& router, const std::string& path, int status,
                          const char* message) {
    for (const std::string& prefix : router.jsonPrefixes) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        HttpResponse response = textResponse(status, nlohmann::json{{"error", message}}.dump());
        response.contentType = "application/json";
        return response;
    }
    if (router.errorPage) return router.errorPage(status);
    return textResponse(status, message);
}

}  // namespace

HttpResponse textResponse(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// With duplicates the first one is returned. The pointer leads into request.headers, so it must
// not be used once the request is moved or changed; null means no such header.
const std::string* findHeader(const HttpRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
    }
    return nullptr;
}

void addRoute(Router& router, std::string method, std::string path, Handler handler, bool prefix) {
    router.routes.push_back({std::move(method), std::move(path), prefix, std::move(handler)});
}

const std::string& routeLabel(const Router& router, const std::string& path) {
    static const std::string other = "other";
    for (const Route& route : router.routes) {
        if (matches(route, path)) return route.path;
    }
    return other;
}

void dispatch(const Router& router, HttpRequest request, Responder respond) {
    // HEAD is answered by the GET handler; the session sends its header section alone.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    // Empty after the loop means that no route fits the path. With GET and POST routes on it, a
    // DELETE leaves "GET, HEAD, POST" here and gets a 405.
    std::string allowed;
    for (const Route& route : router.routes) {
        if (!matches(route, request.path)) continue;
        if (route.method == method) {
            // Both arguments are given away here, so the loop must not go on.
            route.handler(std::move(request), std::move(respond));
            return;
        }
        if (!allowed.empty()) allowed += ", ";
        allowed += route.method == "GET" ? "GET, HEAD" : route.method;
    }
    if (allowed.empty()) {
        respond(routingError(router, request.path, 404, "not found"));
        return;
    }
    HttpResponse response = routingError(router, request.path, 405, "method not allowed");
    response.headers.emplace_back("Allow", allowed);
    respond(std::move(response));
}

}  // namespace collector
