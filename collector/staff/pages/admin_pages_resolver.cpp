// One name server address across all schools (/admin/resolver?address=ADDR): how many schools'
// reports named it first and their verdicts together, and those schools a page at a time by
// cursor, so that an upstream resolver many schools share shows up once, as one page.
#include <algorithm>

#include "admin_pages_parts.h"
#include "mark_cell.h"
#include "history_section.h"
#include "local_time.h"
#include "query_text.h"
#include "scoped_pages.h"
#include "verdict_labels.h"

namespace collector {

namespace {

// An address as typed or linked: at most this long (the longest IPv6 text with a zone is
// well under it).
constexpr std::size_t kMaxAddress = 256;

Html schoolsTable(const ResolverPage& r, const std::vector<ResolverMark>& marks,
                  const PageContext& context) {
    Html rows;
    for (const ResolverSchoolRow& s : r.schools) {
        Html row = td(schoolLink(s.school, s.key, 0), "name") + td(stateBadge(s.state)) +
                   tdNum(s.windowReports) + tdNum(s.windowVerdicts[0]) +
                   tdNum(s.windowVerdicts[1]) + tdNum(s.reports);
        for (long long v : s.verdicts) row += tdNum(v);
        row += td(text(localMinute(s.lastAt)), "time");
        row += td(markCell(findMark(marks, s.key, r.address), s.key, r.address, context), "mark");
        const char* cls = stateRowClass(s.state);
        rows += el("tr", cls ? Attrs{{"class", cls}} : Attrs{}, row);
    }
    const std::string w = "近 " + std::to_string(context.rule.windowDays) + " 天";
    if (rows.empty())
        return el("p", {{"class", "empty"}, {"id", "no-schools"}},
                  text("没有符合筛选条件的学校用过这个解析器。"));
    return cardTable("resolver-schools",
                     {"学校", "状态", w + "报告", w + "正常", w + "错配", "报告数", "正常", "错配",
                      "失败", "未知", "最近报告", "标记"},
                     rows);
}

// The newest 已修复 mark among the schools' (marks come newest first).
const ResolverMark* latestMended(const std::vector<ResolverMark>& marks) {
    for (const ResolverMark& m : marks)
        if (m.state == MarkState::Mended) return &m;
    return nullptr;
}

std::string sharesLine(const VerdictCounts& counts) {
    long long whole = 0;
    for (long long c : counts) whole += c;
    if (whole == 0) return "没有报告";
    std::string out = std::to_string(whole) + " 份：";
    for (std::size_t v = 0; v < 3; ++v)
        out += (v ? " · " : "") + std::string(kVerdictLabels[v]) + " " + share(counts[v], whole);
    return out;
}

// Whether the fix held: the shares of the chart's days before the mark's day and from it on.
Html beforeAfter(const std::vector<DayCounts>& history, const ResolverMark& mark, int range) {
    const std::string day = localDay(mark.at);
    const MarkSplit split = splitAtDay(history, day);
    return el("section", {{"id", "mended"}}, el("h2", {}, text("标为已修复的前后")),
              el("p", {},
                 text(mark.account + " 于 " + day + " 标为已修复（" + shownTitle(mark.school) +
                      "）。最近 " + std::to_string(range) + " 天里：")),
              el("ul", {{"class", "facts"}},
                 el("li", {{"id", "mended-before"}}, text("之前 " + sharesLine(split.before))),
                 el("li", {{"id", "mended-after"}}, text("当天起 " + sharesLine(split.after)))));
}

// A scoped account sees the marks of its own schools alone, whichever page they are on.
void keepScopedMarks(SqlConnection& db, const GroupScope& scope, std::vector<ResolverMark>& marks) {
    std::erase_if(marks, [&](const ResolverMark& m) { return !scope.holds(queryGroupId(db, m.school)); });
}

}  // namespace

HttpResponse resolverPage(SqlConnection& db, const Query& query, const PageContext& context) {
    const std::string address = getParam(query, "address");
    if (address.empty() || address.size() > kMaxAddress) return notFound("没有这个解析器的报告。");
    std::string error;
    const ReportFilter filter = filterOf(query, context, error);
    if (!error.empty()) return messagePage(400, "筛选条件无效", error, true);
    ResolverPage resolver;
    std::vector<std::string> carriers;
    const int range = historyRange(query);
    std::vector<DayCounts> history;
    std::vector<ResolverMark> marks;
    const IdPlace at = idPlaceOf(query);
    if (!queryResolver(db, address, filter, context.rule, at, kRowsPerPage, resolver))
        return failure();
    // Of none of the scope's schools (under the filter): as if there were no such resolver,
    // refused before any more is read, so that it takes no longer than one that does not exist.
    if (!context.scope.all && resolver.schoolCount == 0) return outOfScope();
    if (!readMarks(db, "", address, marks) || !queryCarriers(db, context.scope, carriers) ||
        !queryResolverDays(db, address, addDays(context.today, 1 - range), context.scope,
                           history))
        return failure();
    if (!context.scope.all) keepScopedMarks(db, context.scope, marks);
    if (resolver.schoolCount == 0 && filter.search.empty() && filter.firstDay.empty() &&
        filter.lastDay.empty() && !filter.verdict && filter.exitCarrier.empty())
        return notFound("没有这个解析器的报告。");

    // The resolver's own state: the rule over the window's reports of every school together.
    const ResolverState state =
        judgeResolver(context.rule, resolver.window, resolverKind(context.rule, address));
    const std::string w = "近 " + std::to_string(context.rule.windowDays) + " 天";
    const ResolverMark* mended = latestMended(marks);
    Html body =
        el("h1", {}, text("解析器 "), shown(address, kCellChars)) +
        el("p", {{"id", "summary"}},
           stateBadge(state) +
               text((state == ResolverState::Fine ? "" : " ") + std::string("用过它的学校 ") +
                    std::to_string(resolver.schoolCount) + " 所；报告 " +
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
                               "address=" + percentEncode(address) + "&",
                           mended != nullptr ? localDay(mended->at) : "");
    if (mended != nullptr) body += beforeAfter(history, *mended, range);
    KeysetLinks links;
    links.page = resolver.first || at.id == 0 ? 1 : pageNumber(query);
    links.total = resolver.schoolCount;
    if (resolver.previous != 0) links.prev = std::to_string(resolver.previous);
    if (resolver.next != 0) links.next = std::to_string(resolver.next);
    body += el("h2", {}, text("用过它的学校")) + schoolsTable(resolver, marks, context) +
            keysetPager("/admin/resolver?" + filterQuery(filter) +
                            "address=" + percentEncode(address) + "&",
                        links);
    return pageResponse(200, "解析器 " + shownTitle(address), body);
}

}  // namespace collector
