#include "public_ip.h"

#include "https_client.h"
#include "public_ip_decoder.h"
#include "settings.h"

namespace netcheck {

namespace {

constexpr long kLookupLimitMs = 5000;

std::string lookUpPublicIP(std::string_view baseURL) {
    HttpsRequest request;
    request.method = "GET";
    request.url = endpointURL(baseURL, "/api/ip");
    request.timeoutMs = kLookupLimitMs * limitScale;
    request.phaseLimitScale = limitScale;
    request.readBody = ReadBody::IfOK;
    // The body is decoded as it arrives, and the reading stops once the first value is
    // complete: nothing of it is held, however much the service sends.
    PublicIPDecoder decoder;
    request.onBody = [&decoder](std::string_view piece) { return feedPublicIP(decoder, piece); };
    HttpsReply reply = httpsRequest(request);
    if (!reply.obtained || reply.status != 200) return {};
    return finishPublicIP(decoder);
}

}  // namespace

std::string decodePublicIP(std::string_view body) {
    PublicIPDecoder decoder;
    feedPublicIP(decoder, body);
    return finishPublicIP(decoder);
}

std::string fetchPublicIP(std::string_view baseURL) {
    // Runs on a thread of its own: a failure by exception is this lookup's failure, and no
    // address is what a failed lookup gives.
    try {
        return lookUpPublicIP(baseURL);
    } catch (...) {
        return {};
    }
}

std::string getPublicIP() {
    return fetchPublicIP(serviceBaseURL);
}

}  // namespace netcheck
