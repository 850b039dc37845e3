/*
 * Answers the agent's two requests and logs requests to stdout. A submission goes through
 * checkReport and then storeReport, and the first to fail decides the reply: 400 with the reason
 * for a bad body, 500 for a storage error. installService connects the handlers to the server, and
 * peerText gives the reply, the stored report and the log the same form of the peer's address.
 */
#include "service.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <mutex>

#include "report_check.h"

namespace collector {

namespace {

const char* const kTextType = "text/plain; charset=utf-8";

// An escape is the byte's two hex digits, so a newline (0x0A) becomes %0A. The percent sign is
// escaped too: a literal %20 comes out as %2520 and cannot be mistaken for a space.
void appendEscaped(std::string& out, const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Requests may be served on several threads: the lock keeps a line and its newline together, and
// the flush shows it at once even when stdout is a pipe or a file.
void printLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void handleIP(const httplib::Request& request, httplib::Response& response) {
    const nlohmann::json reply = {{"ip", peerText(request.remote_addr)}};
    response.set_content(reply.dump(), "application/json");
}

void handleSubmit(ReportStore& store, const httplib::Request& request,
                  httplib::Response& response) {
    CheckedReport report;
    std::string reason;
    if (!checkReport(request.body, report, reason)) {
        response.status = 400;
        response.set_content(reason, kTextType);
        return;
    }
    // received holds a pointer to report, which therefore has to stay alive until storeReport
    // returns.
    const ReceivedReport received{utcTimestamp(), peerText(request.remote_addr), request.body,
                                  &report};
    std::string error;
    if (!storeReport(store, received, error)) {
        std::fprintf(stderr, "netcheck-collector: report not stored: %s\n", error.c_str());
        response.status = 500;
        response.set_content("report not stored", kTextType);
        return;
    }
    response.set_content("stored", kTextType);
}

}  // namespace

std::string peerText(const std::string& remoteAddr) {
    const std::string mapped = "::ffff:";
    // The dot marks a dotted IPv4 tail; a tail written in hex groups has none and is returned
    // unchanged, prefix included.
    if (remoteAddr.size() > mapped.size() && remoteAddr.compare(0, mapped.size(), mapped) == 0 &&
        remoteAddr.find('.') != std::string::npos) {
        return remoteAddr.substr(mapped.size());
    }
    return remoteAddr;
}

std::string logLine(const std::string& method, const std::string& path, int status,
                    const std::string& peer) {
    std::string line;
    // A dash stands in for an empty field, so the line still splits into four parts at its spaces:
    // "- /a%20b 400 -", say.
    appendEscaped(line, method.empty() ? "-" : method);
    line += ' ';
    appendEscaped(line, path.empty() ? "-" : path);
    line += ' ';
    line += std::to_string(status);
    line += ' ';
    appendEscaped(line, peer.empty() ? "-" : peerText(peer));
    return line;
}

void installService(httplib::Server& server, ReportStore& store) {
    // Bodies beyond the limit are refused before they are read into memory.
    server.set_payload_max_length(kMaxReportBytes);

    server.Get("/api/ip", handleIP);
    server.Post("/api/client_submit",
                [&store](const httplib::Request& request, httplib::Response& response) {
                    handleSubmit(store, request, response);
                });

    // Replies with other statuses, such as handleSubmit's own 400 and 500, pass through unchanged.
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        // httplib answers an over-long body with 413; the agent's contract is 400 + reason.
        if (response.status == 413) {
            response.status = 400;
            response.set_content("body over 1 MiB", kTextType);
        }
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            response.status = 500;
            response.set_content("internal error", kTextType);
        });
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        printLine(logLine(request.method, request.path, response.status, request.remote_addr));
    });
}

}  // namespace collector
