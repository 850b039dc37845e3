/*
 * Walks a submitted body through the JSON library's parser events and moves each member's string
 * straight into the caller's report. The size is tested first, then key events pick the slot that
 * the next string event fills. A handler returning false ends the parse, and the first reason
 * recorded is the one the caller sees. On a refusal the output may already hold the members read
 * before it.
 */
#include "report_check.h"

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
    // Starts out of range: notString reads it only at depth 1, where a key has always set it.
    std::size_t current = kReportKeys.size();  // index of the member being read
    std::bitset<kReportKeys.size()> seen;

    ReportSax(CheckedReport& report, std::string& why) : out(report), reason(why) {}

    bool refuse(std::string why) {
        if (reason.empty()) reason = std::move(why);
        return false;
    }
    // Top-level values fail on the object rule, members by name: {"routes":5} gives member
    // "routes" must be a string.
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
            // Tested before the value arrives, so a repeat cannot overwrite the first. Echoing the
            // name is harmless to the no-echo rule, as it equals a known key.
            if (seen.test(i)) return refuse("duplicate member \"" + name + "\"");
            seen.set(i);
            current = i;
            return true;
        }
        return refuse("unexpected member (a report has exactly the eight report keys)");
    }
    bool end_object() override {
        // Unknown and repeated keys are already refused, so only absence is left to test; {}
        // reports "school", the first key.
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

}  // namespace

bool checkReport(std::string_view body, CheckedReport& out, std::string& reason) {
    reason.clear();
    // A body of exactly 1048576 bytes still passes.
    if (body.size() > kMaxReportBytes) {
        reason = "body over 1 MiB";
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
    // Covers failures that recorded no reason, such as an exception during the parse.
    if (!ok && reason.empty()) reason = "body is not a valid report";
    return ok;
}

}  // namespace collector
