// One name server address across all schools (/admin/resolver?address=ADDR): every school whose
// reports named it first, with its verdicts, so that an upstream resolver many schools share
// shows up once, as one page.
#include "admin_pages_parts.h"
#include "history_section.h"
#include "local_time.h"
#include "query_text.h"

namespace collector {

namespace {

// An address as typed or linked: at most this long (the longest IPv6 text with a zone is
// well under it).
constexpr std::size_t kMaxAddress = 256;

Html schoolsTable(const ResolverPage& r, const PageContext& context) {
    Html rows;
    for (const ResolverSchoolRow& s : r.schools) {
        Html row = td(schoolLink(s.school, s.key, 0), "name") + td(stateBadge(s.state)) +
                   tdNum(s.windowReports) + tdNum(s.windowVerdicts[0]) +
                   tdNum(s.windowVerdicts[1]) + tdNum(s.reports);
        for (long long v : s.verdicts) row += tdNum(v);
        row += td(text(localMinute(s.lastAt)), "time");
        const char* cls = stateRowClass(s.state);
        rows += el("tr", cls ? Attrs{{"class", cls}} : Attrs{}, row);
    }
    const std::string w = "近 " + std::to_string(context.rule.windowDays) + " 天";
    if (rows.empty())
        return el("p", {{"class", "empty"}, {"id", "no-schools"}},
                  text("没有符合筛选条件的学校用过这个解析器。"));
    return cardTable("resolver-schools",
                     {"学校", "状态", w + "报告", w + "正常", w + "错配", "报告数", "正常", "错配",
                      "失败", "未知", "最近报告"},
                     rows);
}

}  // namespace

HttpResponse resolverPage(SqlConnection& db, const Query& query, const PageContext& context) {
    const std::string address = getParam(query, "address");
    if (address.empty() || address.size() > kMaxAddress) return notFound("没有这个解析器的报告。");
    std::string error;
    const ReportFilter filter = filterOf(query, error);
    if (!error.empty()) return messagePage(400, "筛选条件无效", error, true);
    ResolverPage resolver;
    std::vector<std::string> carriers;
    const int range = historyRange(query);
    std::vector<DayCounts> history;
    if (!queryResolver(db, address, filter, context.rule, resolver) ||
        !queryCarriers(db, carriers) ||
        !queryResolverDays(db, address, addDays(context.today, 1 - range), history))
        return failure();
    if (resolver.schools.empty() && filter.search.empty() && filter.firstDay.empty() &&
        filter.lastDay.empty() && !filter.verdict && filter.exitCarrier.empty())
        return notFound("没有这个解析器的报告。");

    // The resolver's own state: the rule over the window's reports of every school together.
    const ResolverState state =
        judgeResolver(context.rule, resolver.window, resolverKind(context.rule, address));
    const std::string w = "近 " + std::to_string(context.rule.windowDays) + " 天";
    Html body =
        el("h1", {}, text("解析器 "), shown(address, kCellChars)) +
        el("p", {{"id", "summary"}},
           stateBadge(state) +
               text((state == ResolverState::Fine ? "" : " ") + std::string("用过它的学校 ") +
                    std::to_string(resolver.schools.size()) + " 所；报告 " +
                    std::to_string(resolver.reports) + " 份（" + verdictLine(resolver.verdicts) +
                    "），" + w + " " + std::to_string(resolver.windowReports) + " 份（" +
                    verdictLine(resolver.windowVerdicts) + "）。"));
    if (context.publicResolvers != nullptr)
        if (const std::string* name = publicResolverName(*context.publicResolvers, address))
            body += el("p", {{"id", "public"}}, text("这是公共 DNS：" + *name + "。"));
    const Html advice = resolverAdvice(address, state, dominantCause(resolver.window), context);
    if (!advice.empty()) body += el("p", {{"class", "advice"}, {"id", "advice"}}, advice);
    body += el("p", {{"class", "note"}, {"id", "rule"}}, text(describeRule(context.rule))) +
            filterForm("/admin/resolver", filter, carriers, true, {{"address", address}}) +
            historySection(history, context.today, range,
                           "/admin/resolver?" + filterQuery(filter) +
                               "address=" + percentEncode(address) + "&") +
            el("h2", {}, text("用过它的学校")) + schoolsTable(resolver, context);
    return pageResponse(200, "解析器 " + shownTitle(address), body);
}

}  // namespace collector
