#include "public_ip.h"

#include <nlohmann/json.hpp>

#include "https_client.h"
#include "settings.h"
#include "text.h"

namespace netcheck {

namespace {

constexpr long kLookupLimitMs = 5000;

bool isIPKey(const std::string& key) {
    return key.size() == 2 && (key[0] == 'i' || key[0] == 'I') && (key[1] == 'p' || key[1] == 'P');
}

// Reads the first JSON value and keeps the string held by a top-level member named "ip" (in
// any letter case; the last such member wins). A null member is no value; any other non-string
// in such a member, or a first value that is neither an object nor null, spoils the result.
class IPMemberReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::string ip;
    bool typeError = false;

    bool null() override { return scalar(false); }
    bool boolean(bool) override { return scalar(true); }
    bool number_integer(number_integer_t) override { return scalar(true); }
    bool number_unsigned(number_unsigned_t) override { return scalar(true); }
    bool number_float(number_float_t, const string_t&) override { return scalar(true); }
    bool binary(binary_t&) override { return scalar(true); }
    bool string(string_t& value) override {
        if (depth_ == 0) typeError = true;
        if (depth_ == 1 && matching_) ip = value;
        matching_ = false;
        return true;
    }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) typeError = true;
        return open();
    }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        matching_ = depth_ == 1 && isIPKey(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        parseFailed = true;
        return false;
    }
    bool parseFailed = false;

  private:
    bool scalar(bool wrongType) {
        if (depth_ == 0 && wrongType) typeError = true;
        if (depth_ == 1 && matching_ && wrongType) typeError = true;
        matching_ = false;
        return true;
    }
    bool open() {
        if (depth_ == 1 && matching_) typeError = true;
        matching_ = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    int depth_ = 0;
    bool matching_ = false;
};

}  // namespace

std::string decodePublicIP(std::string_view body) {
    // Invalid UTF-8 inside a string reads as U+FFFD rather than failing the whole reply;
    // outside strings such bytes stay a syntax error either way.
    // A byte-order mark is not JSON; the parser would skip it silently.
    if (body.starts_with("\xEF\xBB\xBF")) return {};
    std::string text = toValidUTF8(body);
    IPMemberReader reader;
    bool ok = false;
    try {
        // strict = false: only the first value is read; whatever follows it is ignored.
        ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, false);
    } catch (const std::exception&) {
        return {};
    }
    if (!ok || reader.parseFailed || reader.typeError) return {};
    return reader.ip;
}

std::string fetchPublicIP(std::string_view baseURL) {
    HttpsRequest request;
    request.method = "GET";
    request.url = endpointURL(baseURL, "/api/ip");
    request.timeoutMs = kLookupLimitMs;
    request.readBody = ReadBody::IfOK;
    HttpsReply reply = httpsRequest(request);
    if (!reply.obtained || reply.status != 200) return {};
    return decodePublicIP(reply.body);
}

std::string getPublicIP() {
    return fetchPublicIP(serviceBaseURL);
}

}  // namespace netcheck
