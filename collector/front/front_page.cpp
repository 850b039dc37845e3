/*
 * Builds the public HTML pages as complete HttpResponse values. Each page is composed from nested
 * el() and text() pieces into one Html body, and htmlReply then wraps that body with
 * renderPublicPage and sets the status and content type. The front page joins fixed instructions
 * with a table made from the caller's download list, while the error page varies only by status.
 * Nothing is kept between calls, so a page reflects just the arguments it was given.
 */
#include "front_page.h"

#include <cstdio>

#include "html.h"

namespace collector {

namespace {

HttpResponse htmlReply(int status, std::string_view title, const Html& body) {
    HttpResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = renderPublicPage(title, body);
    return r;
}

Html steps() {
    const auto step = [](const char* what) { return el("li", {}, text(what)); };
    return el(
        "ol", {{"class", "steps"}},
        step("在下方下载适合你电脑的检测工具；下载后可以核对文件的 SHA-256，确认文件完整、"
             "没有被改动。"),
        el("li", {}, text("打开“终端”，进入下载所在的文件夹，给文件加上运行权限后运行它，例如："),
           el("code", {}, text("chmod +x netcheck && ./netcheck"))),
        step("按提示输入你的学校名称，按回车。"),
        step("工具会检查这台电脑的网络接口、DNS 设置、出口地址和路由，显示一份摘要，并把检测"
             "报告自动发送到这里。最后一行说明报告是否上报成功。"),
        step("检测只读取网络设置，不会改动电脑上的任何东西，也不需要管理员权限。"));
}

Html downloadTable(const std::vector<Download>& downloads) {
    // An empty list gives a paragraph telling the student whom to ask, instead of a table with
    // headings and no rows.
    if (downloads.empty())
        return el("p", {{"class", "empty"}, {"id", "no-downloads"}},
                  text("这里还没有可下载的检测工具，请向学校的网络管理员索取。"));
    Html rows;
    for (const Download& d : downloads) {
        // A file without a digest yet is still listed and linked; its cell says the sum is being
        // computed.
        const Html sha = d.sha256.empty() ? text("正在计算…") : el("code", {}, text(d.sha256));
        rows += el("tr", {},
                   el("td", {{"class", "name"}},
                      el("a", {{"href", "/downloads/" + d.name}, {"download", ""}}, text(d.name))),
                   el("td", {{"class", "num"}}, text(sizeText(d.size))),
                   el("td", {{"class", "sha"}}, sha));
    }
    return el("div", {{"class", "scroll"}},
              el("table", {{"id", "downloads"}},
                 el("thead", {},
                    el("tr", {}, el("th", {}, text("文件")), el("th", {}, text("大小")),
                       el("th", {}, text("SHA-256")))),
                 el("tbody", {}, rows)));
}

}  // namespace

// Below 1024 the exact byte count is shown; from there on the value has one decimal, so 1536 gives
// "1.5 KB".
std::string sizeText(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " 字节";
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // The value is already in KB here, matching units[0]. 5242880 bytes enter as 5120, are divided
    // once more and print as "5.0 MB". The bound on unit stops at TB, so larger sizes just show a
    // bigger number and the index stays inside the array.
    for (; value >= 1024 && unit + 1 < std::size(units); ++unit) value /= 1024;
    char out[32];
    std::snprintf(out, sizeof out, "%.1f %s", value, units[unit]);
    return out;
}

HttpResponse frontPage(const std::vector<Download>& downloads, bool staffLogin) {
    Html body =
        el("h1", {}, text("校园网 DNS 自助检测")) +
        el("p", {},
           text("这是学校网络管理员收集校园网检测报告的服务。学生在自己的电脑上运行 netcheck "
                "检测工具，它会把这台电脑的网络与 DNS 情况报告到这里；网络管理员据此找出把学生"
                "引向错误运营商、或者不能正常解析的校园 DNS 服务器，并把它修好。")) +
        el("h2", {}, text("怎样检测")) + steps() + el("h2", {}, text("下载检测工具")) +
        downloadTable(downloads);
    if (staffLogin)
        body += el("p", {{"class", "staff"}}, text("网络管理员："),
                   el("a", {{"href", "/admin/login"}}, text("登录查看报告")));
    return htmlReply(200, "校园网 DNS 自助检测", body);
}

HttpResponse publicErrorPage(int status) {
    // These defaults serve every status without a branch below, so a 500 gets the general wording
    // but is still sent as 500.
    const char* title = "出错";
    const char* message = "请求没有完成。";
    if (status == 404) {
        title = "未找到";
        message = "没有这个页面。";
    } else if (status == 405) {
        title = "不支持的请求";
        message = "这个地址不接受这种请求方式。";
    } else if (status == 503) {
        title = "请稍后再试";
        message = "服务正忙，请稍后再试。";
    }
    return htmlReply(status, title,
                     el("h1", {}, text(title)) + el("p", {}, text(message)) +
                         el("p", {}, el("a", {{"href", "/"}}, text("返回首页"))));
}

}  // namespace collector
