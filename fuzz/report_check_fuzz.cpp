// The report check's two readings of a body, held to each other. For the input as a body, and
// for a report whose school is the input's bytes as written between its quotes:
// - the fast reading (in place, and from a copy) accepts exactly what the event-driven one
//   accepts, and both give the same eight fields;
// - checkReport gives that verdict and those fields;
// - a refusal says why in one of the fixed forms, which never echo the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "report_check.h"

namespace {

using netcheck::fuzz::require;

std::string withRoom(std::string_view body) {
    std::string out;
    out.reserve(body.size() + collector::kReportCheckPadding);
    out.assign(body);
    return out;
}

std::string withoutRoom(std::string_view body) {
    std::string out(body);
    out.shrink_to_fit();
    return out;
}

bool isKeyMessage(std::string_view reason, std::string_view before, std::string_view after) {
    for (const std::string_view key : collector::kReportKeys) {
        if (reason == std::string(before) + "\"" + std::string(key) + "\"" + std::string(after))
            return true;
    }
    return false;
}

bool knownReason(std::string_view reason) {
    constexpr std::string_view kAt = "body is not valid JSON (error at byte ";
    if (reason.starts_with(kAt) && reason.ends_with(")")) {
        const std::string_view digits = reason.substr(kAt.size(), reason.size() - kAt.size() - 1);
        return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return reason == "body must be a JSON object" || reason == "body is not a valid report" ||
           reason == "unexpected member (a report has exactly the eight report keys)" ||
           isKeyMessage(reason, "member ", " must be a string") ||
           isKeyMessage(reason, "duplicate member ", "") ||
           isKeyMessage(reason, "missing member ", "");
}

void checkBody(std::string_view bytes) {
    collector::CheckedReport events;
    std::string reason;
    const bool accepted = collector::eventReportCheck(bytes, events, reason);
    require(accepted == reason.empty(), "the event-driven reading gives a reason exactly on refusal");
    if (!accepted) require(knownReason(reason), "a refusal's reason is one of the fixed forms");

    // Built in place: a copy would not keep the spare room.
    const std::string bodies[] = {withRoom(bytes), withoutRoom(bytes)};
    for (const std::string& body : bodies) {
        collector::CheckedReport fast;
        require(collector::fastReportCheck(body, fast) == accepted,
                "both readings accept or refuse alike");
        if (accepted) require(fast.fields == events.fields, "both readings give the same fields");

        collector::CheckedReport checked;
        std::string why;
        require(collector::checkReport(body, checked, why) == accepted && why == reason,
                "checkReport gives the event-driven verdict and reason");
        if (accepted) require(checked.fields == events.fields, "checkReport gives the fields");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkBody(input);
    // Escapes, UTF-8 and stray quotes where the fast path decodes a value.
    checkBody(std::string(R"({"school":")") + std::string(input) +
              R"(","local_ip":"10.1.2.3","public_ip":"203.0.113.7","configured_dns":"10.0.0.53",)"
              R"("interfaces_info":"en0","routes":"r","outbound_if":"en0","c4_result":"x"})");
    return 0;
}
