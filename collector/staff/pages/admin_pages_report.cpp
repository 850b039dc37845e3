// One report (/admin/report?id=N): every field, the routing table and the raw body; its CSV
// and the raw body as plain text.
#include <optional>

#include "admin_pages_parts.h"
#include "csv.h"
#include "local_time.h"
#include "query_text.h"
#include "verdict_labels.h"

namespace collector {

namespace {

// A stored value's names: the page's label, then the CSV's (which also names the column, for
// those who read the database).
struct FieldName {
    const char* label;
    const char* csv;
};
// The time and the peer address stand outside kFields, which is indexed by ReportField; the page
// and the CSV therefore add them by hand before the loop over the fields.
constexpr FieldName kReceived = {"接收时间", "接收时间 received_at"};
constexpr FieldName kPeer = {"来源地址", "来源地址 peer"};
// The report's fields, in ReportField order.
constexpr std::array<FieldName, kReportKeys.size()> kFields = {{
    {"学校", "学校 school"},
    {"本机地址", "本机地址 local_ip"},
    {"公网地址", "公网地址 public_ip"},
    {"配置的 DNS", "配置的 DNS configured_dns"},
    {"网卡", "网卡 interfaces_info"},
    {"路由表", "路由表 routes"},
    {"出口网卡", "出口网卡 outbound_if"},
    {"解析结果", "解析结果 c4_result"},
}};
constexpr FieldName kRawBody = {"原始报文", "原始报文 raw_body"};
// Used as an index into kFields, which works only while that table keeps the enum's order.
constexpr std::size_t kRoutes = static_cast<std::size_t>(ReportField::Routes);

// Callers query the database only when the result is above 0, so 0 serves as "no id".
long long idOf(const Query& q) {
    return parseCount(getParam(q, "id"), 0, 1LL << 53);
}

// label is escaped here, while value must already be Html.
Html fieldRow(const char* label, const Html& value) {
    return el("tr", {}, el("th", {}, text(label)), td(value, "text"));
}

}  // namespace

// Reads the report once, then builds the field table, the line of links and the two preformatted
// blocks from that one row. An unusable id and an id without a report get the same 404.
HttpResponse reportPage(SqlConnection& db, const Query& query, const PageContext& context) {
    const long long id = idOf(query);
    // Limits how much of each field is read. It is derived from kBlockChars, the largest display
    // limit used here, so it also covers the fields cut at kFieldChars.
    constexpr std::size_t prefix = displayPrefixBytes(kBlockChars);
    const std::optional<ReportRow> report = id > 0 ? queryReport(db, id, prefix) : std::nullopt;
    if (!report) return notFound("没有这份报告");
    const ReportRow& r = *report;
    // A long field is cut; the whole of every field is in the raw body (and the CSV).
    const std::string raw = "/admin/report-raw?id=" + std::to_string(r.id);
    Html rows = fieldRow("编号", text(std::to_string(r.id)));
    rows += fieldRow(kReceived.label, text(localMinute(r.receivedAt)));
    rows += fieldRow(kPeer.label, shown(r.peer, kFieldChars, raw));
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (i != kRoutes)  // below, preformatted, with the raw body
            rows += fieldRow(kFields[i].label, shown(r.report.fields[i], kFieldChars, raw));
    // These values stand beside the sender's fields in the row, outside kFields, so they are added
    // one by one. An empty carrier reads "未知" rather than leaving a blank cell.
    rows += fieldRow("诊断", verdictBadge(r.verdict, r.cause)) +
            fieldRow("出口地址", shown(r.exitIP, kFieldChars, raw)) +
            fieldRow("出口运营商",
                     shown(r.exitCarrier.empty() ? "未知" : r.exitCarrier, kFieldChars, raw)) +
            fieldRow("首选 DNS", resolverLink(r.firstDNS, context)) +
            fieldRow("解析出的地址", shown(r.answers, kFieldChars, raw));

    // Passing the report's own id lets schoolLink fall back to it, so a school with an empty or
    // overlong key is still linked.
    const Html links =
        schoolLink(r.report[ReportField::School], r.schoolKey, r.id) + text(" · ") +
        verdictBadge(r.verdict, r.cause) +
        text(" · ") +
        el("a", {{"href", "/admin/report.csv?id=" + std::to_string(r.id)}, {"download", ""}},
           text("下载 CSV")) +
        text(" · ") + el("a", {{"id", "raw-link"}, {"href", raw}}, text("原始报文（纯文本）"));
    // The routes and the raw body use the larger kBlockChars limit, and a cut in either links to
    // the full raw body.
    const Html body =
        el("h1", {}, text("报告 " + std::to_string(r.id))) + el("p", {}, links) +
        el("div", {{"class", "scroll"}}, el("table", {{"id", "fields"}}, el("tbody", {}, rows))) +
        el("h2", {}, text("路由表")) +
        el("pre", {{"id", "routes"}}, shown(r.report[ReportField::Routes], kBlockChars, raw)) +
        el("h2", {}, text(kRawBody.label)) +
        el("pre", {{"id", "raw"}}, shown(r.rawBody, kBlockChars, raw));
    return pageResponse(200, "报告 " + std::to_string(r.id), body);
}

HttpResponse reportRawBody(SqlConnection& db, const Query& query, const PageContext&) {
    const long long id = idOf(query);
    std::optional<std::string> raw = id > 0 ? queryRawBody(db, id) : std::nullopt;
    if (!raw) return notFound("没有这份报告");
    // Plain text, never HTML, whatever the body holds (the admin replies also carry nosniff).
    HttpResponse r;
    r.contentType = "text/plain; charset=utf-8";
    // Moved rather than copied, as the body may be large and raw is not used again.
    r.body = std::move(*raw);
    // "inline" lets the browser show the text instead of downloading it; the file name applies
    // when it is saved. It is built from the numeric id, so it needs no escaping.
    r.headers.emplace_back("Content-Disposition",
                           "inline; filename=\"report-" + std::to_string(id) + ".json\"");
    return r;
}

// Reads the fields with kWholeFields instead of the page's prefix, so the export is not cut to a
// display length.
HttpResponse reportCSV(SqlConnection& db, const Query& query, const PageContext&) {
    const long long id = idOf(query);
    const std::optional<ReportRow> report =
        id > 0 ? queryReport(db, id, kWholeFields) : std::nullopt;
    if (!report) return notFound("没有这份报告");
    const ReportRow& r = *report;
    // Each row is a name and a value, matching the two column headings given to csvTable below.
    std::vector<std::vector<std::string>> rows = {{"编号 id", std::to_string(r.id)}};
    rows.push_back({kReceived.csv, r.receivedAt});
    rows.push_back({kPeer.csv, r.peer});
    // The routing table is included here in its place among the fields, unlike in the page's
    // table, which leaves it for a block of its own.
    for (std::size_t i = 0; i < kFields.size(); ++i)
        rows.push_back({kFields[i].csv, r.report.fields[i]});
    rows.push_back({kRawBody.csv, r.rawBody});
    // The verdict and cause are written as stored, not as the labels the page shows; the time
    // above likewise skips localMinute.
    rows.push_back({"诊断 verdict", r.verdict});
    rows.push_back({"失败原因 cause", r.cause});
    rows.push_back({"出口地址 exit", r.exitIP});
    rows.push_back({"出口运营商 exit carrier", r.exitCarrier});
    rows.push_back({"首选 DNS first name server", r.firstDNS});
    rows.push_back({"解析结果（已解析）answers", r.answers});
    return csvResponse(csvTable({"字段", "值"}, rows), "report-" + std::to_string(r.id) + ".csv");
}

}  // namespace collector
