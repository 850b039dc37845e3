#include "report.h"

#include "https_client.h"
#include "json_wire.h"
#include "settings.h"
#include "standard_streams.h"

namespace netcheck {

std::string encodeReport(const ClientData& report) {
    // Holds pointers, so the report's texts are not copied before they are escaped into the
    // output.
    const std::pair<const char*, const std::string*> members[] = {
        {"school", &report.School},
        {"local_ip", &report.LocalIP},
        {"public_ip", &report.PublicIP},
        {"configured_dns", &report.ConfiguredDNS},
        {"interfaces_info", &report.InterfacesInfo},
        {"routes", &report.Routes},
        {"outbound_if", &report.OutboundIF},
        {"c4_result", &report.C4Result},
    };
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // The opening brace makes the size 1, so a larger size means a member has already been
        // written.
        if (out.size() > 1) out += ',';
        appendJSONString(out, key);
        out += ':';
        appendJSONString(out, *value);
    }
    out += '}';
    return out;
}

std::string postReport(std::string_view baseURL, const ClientData& report) {
    HttpsRequest request;
    request.method = "POST";
    request.url = endpointURL(baseURL, "/api/client_submit");
    request.contentType = "application/json";
    request.body = encodeReport(report);
    request.readBody = ReadBody::UnlessOK;  // the body only matters when something went wrong
    request.phaseLimitScale = limitScale;
    HttpsReply reply = httpsRequest(request);
    if (!reply.obtained) return "上报失败: 连接服务器错误 (" + reply.error + ")\n";
    if (reply.status == 200) return "上报成功！感谢您的配合。\n";
    return "上报失败, 服务端返回异常状态码: " + std::to_string(reply.status) +
           ", 信息: " + reply.body + "\n";
}

void submitReport(const ClientData& report) {
    print(postReport(serviceBaseURL, report));
}

}  // namespace netcheck
