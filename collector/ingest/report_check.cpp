#include "report_check.h"

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <bitset>
#include <exception>

namespace collector {

namespace {

using json = nlohmann::json;

// Event-driven check: stops at the first event that cannot belong to a report, so nesting or
// size never builds a document in memory.
struct ReportSax : nlohmann::json_sax<json> {
    CheckedReport& out;
    std::string& reason;
    int depth = 0;
    std::size_t current = kReportKeys.size();  // index of the member being read
    std::bitset<kReportKeys.size()> seen;

    ReportSax(CheckedReport& report, std::string& why) : out(report), reason(why) {}

    bool refuse(std::string why) {
        if (reason.empty()) reason = std::move(why);
        return false;
    }
    bool notString() {
        if (depth == 0) return refuse("body must be a JSON object");
        return refuse("member \"" + std::string(kReportKeys[current]) + "\" must be a string");
    }

    bool null() override { return notString(); }
    bool boolean(bool) override { return notString(); }
    bool number_integer(number_integer_t) override { return notString(); }
    bool number_unsigned(number_unsigned_t) override { return notString(); }
    bool number_float(number_float_t, const string_t&) override { return notString(); }
    bool binary(binary_t&) override { return notString(); }
    bool start_array(std::size_t) override { return notString(); }
    bool end_array() override { return false; }
    bool string(string_t& value) override {
        if (depth == 0) return notString();
        out.fields[current] = std::move(value);
        return true;
    }
    bool start_object(std::size_t) override {
        if (depth > 0) return notString();
        depth = 1;
        return true;
    }
    bool key(string_t& name) override {
        for (std::size_t i = 0; i < kReportKeys.size(); ++i) {
            if (kReportKeys[i] != name) continue;
            if (seen.test(i)) return refuse("duplicate member \"" + name + "\"");
            seen.set(i);
            current = i;
            return true;
        }
        return refuse("unexpected member (a report has exactly the eight report keys)");
    }
    bool end_object() override {
        for (std::size_t i = 0; i < kReportKeys.size(); ++i) {
            if (!seen.test(i)) {
                return refuse("missing member \"" + std::string(kReportKeys[i]) + "\"");
            }
        }
        depth = 0;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        return refuse("body is not valid JSON (error at byte " + std::to_string(position) + ")");
    }
};

static_assert(kReportCheckPadding >= simdjson::SIMDJSON_PADDING);

namespace od = simdjson::ondemand;

// A parser per thread keeps its buffers from one report to the next; after an unusually large
// body they are let go rather than held for good.
constexpr std::size_t kKeptParserCapacity = 64 * 1024;

// The fast path: true only for a body that is one object of exactly the eight keys, each a
// string, with nothing after it (and then out holds the decoded values). Anything else, valid
// or not, returns false and is left to the event-driven check, whose verdict and reasons stand.
bool acceptsReport(simdjson::padded_string_view body, CheckedReport& out) {
    thread_local od::parser parser;
    struct Release {
        od::parser& p;
        ~Release() {
            if (p.capacity() > kKeptParserCapacity) p = od::parser();
        }
    } release{parser};
    od::document doc;
    if (parser.iterate(body).get(doc) != simdjson::SUCCESS) return false;
    od::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) return false;
    std::bitset<kReportKeys.size()> seen;
    for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
        std::size_t index = 0;
        while (index < kReportKeys.size() && kReportKeys[index] != key) ++index;
        if (index == kReportKeys.size() || seen.test(index)) return false;
        seen.set(index);
        std::string_view value;
        if (field.value().get_string().get(value) != simdjson::SUCCESS) return false;
        out.fields[index].assign(value);
    }
    // Past the object's end, only the end of the input may follow.
    return seen.all() && doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

bool eventReportCheck(std::string_view body, CheckedReport& out, std::string& reason) {
    reason.clear();
    // The parser takes a NUL byte for the end of its input, which would let anything after one
    // through; JSON allows none outside an escape.
    if (const std::size_t nul = body.find('\0'); nul != std::string_view::npos) {
        reason = "body is not valid JSON (error at byte " + std::to_string(nul + 1) + ")";
        return false;
    }
    ReportSax sax(out, reason);
    bool ok = false;
    try {
        // strict: nothing but white space may follow the object
        ok = json::sax_parse(body, &sax, json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok && reason.empty()) reason = "body is not a valid report";
    return ok;
}

bool fastReportCheck(const std::string& body, CheckedReport& out) {
    // The event-driven parser skips a leading byte-order mark, as JSON lets a reader do; this
    // parser would refuse it.
    const std::size_t skip = body.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    // Read in place when the string has room for the parser's padding (the server reserves
    // it), so the body is never copied; a copy only for a body that came without it.
    if (body.capacity() - body.size() >= kReportCheckPadding)
        return acceptsReport(simdjson::padded_string_view(body.data() + skip, body.size() - skip,
                                                          body.capacity() - skip),
                             out);
    const simdjson::padded_string copy(std::string_view(body).substr(skip));
    return acceptsReport(copy, out);
}

bool checkReport(const std::string& body, CheckedReport& out, std::string& reason) {
    reason.clear();
    if (body.size() > kMaxReportBytes) {
        reason = "body over 1 MiB";
        return false;
    }
    return fastReportCheck(body, out) || eventReportCheck(body, out, reason);
}

}  // namespace collector
