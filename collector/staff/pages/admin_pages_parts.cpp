/*
 * Builds the HTML fragments and HTTP replies that the staff pages share. Small builders wrap text
 * and cells in Html values, larger ones combine them into tables, pagers and the filter form, and
 * pageResponse turns a finished body into a reply. Request parameters come in through pageNumber,
 * idPlaceOf and filterOf; filterQuery and the pagers write such values back into links, so the
 * parameter names on both sides must agree. No state is kept between calls: a function depends on
 * its arguments and, for scope and public resolvers, on the PageContext passed in.
 */
#include "admin_pages_parts.h"

#include <algorithm>
#include <cstdio>

#include "filter_query.h"
#include "local_time.h"
#include "query_text.h"
#include "verdict_labels.h"

namespace collector {

HttpResponse pageResponse(int status, std::string_view title, const Html& body, bool loggedIn) {
    HttpResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = renderPage(title, body, loggedIn);
    return r;
}

// The status is left at HttpResponse's default. filename goes between the quotes unescaped, so it
// must hold no quote or line break; reportCSV builds it from a numeric id.
HttpResponse csvResponse(std::string body, const std::string& filename) {
    HttpResponse r;
    r.contentType = "text/csv; charset=utf-8";
    r.body = std::move(body);
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    return r;
}

HttpResponse notFound(std::string_view what) {
    return pageResponse(404, "未找到",
                        el("h1", {}, text("未找到")) + el("p", {}, text(what)) +
                            el("p", {}, el("a", {{"href", "/admin/"}}, text("返回总览"))));
}

// The text is fixed and takes no argument, so no database detail reaches the page.
HttpResponse failure() {
    return pageResponse(500, "出错", el("h1", {}, text("读取数据库失败")));
}

// A zero or negative whole is answered first, which avoids the division. 2 of 7 gives 100.0 * 2 /
// 7 = 28.57, printed as "28.6%".
std::string share(long long part, long long whole) {
    if (whole <= 0) return "0%";
    char out[16];
    std::snprintf(out, sizeof out, "%.1f%%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return out;
}

Html verdictBadge(std::string_view code, std::string_view cause) {
    // The class is taken from kVerdictCodes and never from code itself, so an unlisted code keeps
    // "unknown" and cannot put a value of its own into the attribute.
    std::string cls = "unknown";
    for (const char* known : kVerdictCodes)
        if (code == known) cls = known;
    Html badge = el("span", {{"class", "verdict " + cls}}, text(verdictLabel(code)));
    bool known = false;
    const FailureCause c = causeOfCode(cause, known);
    // The decision rests on the cause alone, not on the verdict: a cause read as None leaves the
    // badge without a second span.
    if (c == FailureCause::None) return badge;
    return badge + text(" ") + el("span", {{"class", "cause"}}, text(causeLabel(c)));
}

// With no wholeHref the mark is a plain span. Callers that put the result inside a link of their
// own, as schoolLink and resolverLink do, rely on that, since HTML does not allow a link within a
// link.
Html shown(std::string_view value, std::size_t maxChars, const std::string& wholeHref) {
    const DisplayCut c = cutForDisplay(value, maxChars);
    Html out = text(c.text);
    if (!c.cut) return out;
    if (wholeHref.empty()) return out + el("span", {{"class", "cut"}}, text("…"));
    return out + el("a", {{"class", "cut"}, {"href", wholeHref}, {"title", "全文"}}, text("…"));
}

// Returns plain text, not Html, so it still needs escaping where it is written out.
std::string shownTitle(std::string_view value) {
    const DisplayCut c = cutForDisplay(value, kCellChars);
    return std::string(c.text) + (c.cut ? "…" : "");
}

// The limit counts the key's bytes before encoding; percent-encoding can make the link up to three
// times as long. A key of 513 bytes with report 7 gives "report=7", and the same key with report 0
// gives "".
std::string schoolQuery(std::string_view key, long long report) {
    if (!key.empty() && key.size() <= kMaxNameInLink) return "name=" + percentEncode(key);
    if (report > 0) return "report=" + std::to_string(report);
    return "";
}

Html schoolLink(std::string_view display, std::string_view key, long long report) {
    const std::string q = schoolQuery(key, report);
    // With nothing to name the school by, the name is shown without a link.
    if (q.empty()) return shown(display, kCellChars);
    return el("a", {{"href", "/admin/school?" + q}}, shown(display, kCellChars));
}

// A null cls leaves the attribute out, so the result of stateRowClass follows the same convention
// as this parameter.
Html td(const Html& content, const char* cls) {
    if (cls == nullptr) return el("td", {}, content);
    return el("td", {{"class", cls}}, content);
}

Html tdNum(long long n) {
    return td(text(std::to_string(n)), "num");
}

Html headerRow(const std::vector<std::string>& labels) {
    Html cells;
    for (const std::string& l : labels) cells += el("th", {}, text(l));
    return el("tr", {}, cells);
}

Html scrollTable(const char* id, const Html& head, const Html& rows) {
    return el("div", {{"class", "scroll"}},
              el("table", {{"id", id}}, el("thead", {}, head), el("tbody", {}, rows)));
}

// labels is needed even when head is given, because labelCells marks the body cells with it. Its
// order must therefore match the order of the cells in each row.
Html cardTable(const char* id, const std::vector<std::string>& labels, const Html& rows,
               const Html& head) {
    return el("div", {{"class", "scroll"}},
              el("table", {{"id", id}, {"class", "cards"}},
                 el("thead", {}, head.empty() ? headerRow(labels) : head),
                 el("tbody", {}, labelCells(rows, labels))));
}

long long pageNumber(const Query& q) {
    return parseCount(getParam(q, "page"), 1, 1000000);
}

// page is printed as given. On page 2 of 9 the links carry page=1 and page=3; a page beyond the
// last gets no next link but keeps the previous one.
Html pager(const std::string& base, long long page, long long total) {
    const long long pages = pageCount(total, kRowsPerPage);
    Html out;
    if (page > 1)
        out += el("a", {{"rel", "prev"}, {"href", base + "page=" + std::to_string(page - 1)}},
                  text("上一页"));
    out += el("span", {},
              text("第 " + std::to_string(page) + " / " + std::to_string(pages) + " 页，共 " +
                   std::to_string(total) + " 条"));
    if (page < pages)
        out += el("a", {{"rel", "next"}, {"href", base + "page=" + std::to_string(page + 1)}},
                  text("下一页"));
    return el("nav", {{"class", "pages"}}, out);
}

// The cursors decide which links exist, not the page number. The number is only carried along for
// display, so a previous link can appear while page is 1; max then keeps it at 1 instead of 0.
Html keysetPager(const std::string& base, const KeysetLinks& links) {
    Html out;
    if (!links.prev.empty())
        out += el("a",
                  {{"rel", "prev"},
                   {"href", base + "page=" + std::to_string(std::max(links.page - 1, 1LL)) +
                                "&before=" + percentEncode(links.prev)}},
                  text("上一页"));
    std::string label = "第 " + std::to_string(links.page);
    // A negative total means the rows were not counted, so the label names the page without a page
    // count or row count.
    if (links.total >= 0)
        label += " / " + std::to_string(pageCount(links.total, kRowsPerPage)) + " 页，共 " +
                 std::to_string(links.total) + " 条";
    else
        label += " 页";
    out += el("span", {}, text(label));
    if (!links.next.empty())
        out += el("a",
                  {{"rel", "next"},
                   {"href", base + "page=" + std::to_string(links.page + 1) +
                                "&after=" + percentEncode(links.next)}},
                  text("下一页"));
    return el("nav", {{"class", "pages"}}, out);
}

// "after" is tried first and wins when both are usable. With after=abc&before=420 the first is
// skipped and the result is id 420 with before set.
IdPlace idPlaceOf(const Query& q) {
    for (const bool before : {false, true}) {
        const std::string id = getParam(q, before ? "before" : "after");
        // These checks keep std::stoll from throwing: it rejects an empty string, and 18 digits
        // always fit in a long long, whose maximum has 19. Requiring digits also rules out signs,
        // spaces and trailing text.
        if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        return IdPlace{std::stoll(id), before};
    }
    return IdPlace{};
}

// The filter is returned even when a value was at fault, so callers must look at error before
// using it.
ReportFilter filterOf(const Query& q, const PageContext& context, std::string& error) {
    ReportFilter f;
    const FilterFault fault = parseFilter(q, f);
    // Set after parsing, so the scope comes from the context whatever the query says.
    f.scope = context.scope;
    switch (fault) {
        case FilterFault::None:
            // Clearing it lets a caller reuse the string and test for empty as "no fault".
            error.clear();
            break;
        case FilterFault::FirstDay:
            error = "起始日期应写作 2026-12-16 这样的日期。";
            break;
        case FilterFault::LastDay:
            error = "结束日期应写作 2026-12-16 这样的日期。";
            break;
        case FilterFault::Verdict:
            error = "诊断只能是正常、错配、失败或未知。";
            break;
        case FilterFault::Cause:
            error = "失败原因只能是列表中的一种。";
            break;
    }
    return f;
}

// Empty values are skipped, so a filter with only the search "abc" gives "q=abc&", ready for a
// pager to append "page=2". The scope is not written out; filterOf takes it from the context
// again.
std::string filterQuery(const ReportFilter& f) {
    std::string out;
    const std::pair<const char*, std::string_view> params[] = {{"q", f.search},
                                                               {"from", f.firstDay},
                                                               {"to", f.lastDay},
                                                               {"verdict", verdictCode(f)},
                                                               {"carrier", f.exitCarrier},
                                                               {"cause", causeCodeOf(f)}};
    for (const auto& [name, value] : params)
        if (!value.empty()) out += std::string(name) + "=" + percentEncode(value) + "&";
    return out;
}

namespace {

Html option(const std::string& value, const std::string& label, bool selected) {
    Attrs attrs = {{"value", value}};
    // The attribute's presence is what selects the option in HTML, so it is added only when wanted
    // and its value stays empty.
    if (selected) attrs.push_back({"selected", ""});
    return el("option", attrs, text(label));
}

// The input sits inside its label, which ties the two together without an id.
Html field(const char* label, const Html& input) {
    return el("label", {}, text(label), input);
}

}  // namespace

Html filterForm(const std::string& action, const ReportFilter& f,
                const std::vector<std::string>& carriers, bool withSearch,
                const std::vector<Hidden>& hidden, bool withCause) {
    Html fields;
    // A browser replaces the action's query string when it submits a GET form, so parameters that
    // must survive have to be inputs.
    for (const Hidden& h : hidden)
        fields += voidEl("input", {{"type", "hidden"}, {"name", h.name}, {"value", h.value}});
    if (withSearch)
        fields += field("搜索", voidEl("input", {{"type", "search"},
                                                 {"name", "q"},
                                                 {"value", f.search},
                                                 {"placeholder", "学校名称、地址或报告编号"}}));
    // Days as text in the form the query string carries, so that the field reads the same in
    // every browser and language.
    const auto day = [](const char* name, const std::string& value) {
        return voidEl("input", {{"type", "text"},
                                {"name", name},
                                {"value", value},
                                {"placeholder", "年-月-日"},
                                {"inputmode", "numeric"},
                                {"maxlength", "10"},
                                {"size", "10"}});
    };
    fields += field("起始日期", day("from", f.firstDay));
    fields += field("结束日期", day("to", f.lastDay));
    Html verdicts = option("", "全部", !f.verdict);
    // v serves as the index into both arrays and as the verdict's enum value, so codes and labels
    // must stay in enum order.
    for (std::size_t v = 0; v < kVerdictCodes.size(); ++v)
        verdicts += option(kVerdictCodes[v], kVerdictLabels[v],
                           f.verdict && static_cast<std::size_t>(*f.verdict) == v);
    fields += field("诊断", el("select", {{"name", "verdict"}}, verdicts));
    Html carrierOptions = option("", "全部", f.exitCarrier.empty());
    // Starts true when no carrier is chosen, since "全部" already stands for that.
    bool listed = f.exitCarrier.empty();
    for (const std::string& c : carriers) {
        carrierOptions += option(c, c, c == f.exitCarrier);
        listed = listed || c == f.exitCarrier;
    }
    // A chosen carrier missing from the list gets an option of its own. Without it the select
    // would fall back to "全部", and the next submit would silently drop the carrier.
    if (!listed) carrierOptions += option(f.exitCarrier, f.exitCarrier, true);
    fields += field("出口运营商", el("select", {{"name", "carrier"}}, carrierOptions));
    if (withCause) {
        Html causes = option("", "全部", f.cause == FailureCause::None);
        // Starts at 1 because None is covered by "全部" above; this relies on None being 0 and the
        // other causes following without gaps.
        for (std::size_t c = 1; c < kFailureCauses; ++c) {
            const auto cause = static_cast<FailureCause>(c);
            causes += option(causeCode(cause), causeLabel(cause), f.cause == cause);
        }
        fields += field("失败原因", el("select", {{"name", "cause"}}, causes));
    }
    // The clear link keeps the hidden parameters and drops the filter. "/admin/school" with a
    // hidden name of A becomes "/admin/school?name=A"; a further parameter finds the "?" and is
    // joined with "&".
    std::string clear = action;
    for (const Hidden& h : hidden)
        clear += (clear.find('?') == std::string::npos ? "?" : "&") + std::string(h.name) + "=" +
                 percentEncode(h.value);
    fields += el("button", {{"type", "submit"}}, text("筛选")) +
              el("a", {{"href", clear}}, text("清除筛选"));
    return el("form", {{"class", "filters"}, {"method", "get"}, {"action", action}}, fields);
}

Html stateBadge(ResolverState state) {
    if (state == ResolverState::Fine) return Html();
    return el("span", {{"class", std::string("state ") + stateCode(state)}},
              text(stateLabel(state)));
}

// isFlagged is asked first, so a state it accepts gets "fix" whatever the later tests would say.
// States that match nothing give null, meaning no class.
const char* stateRowClass(ResolverState state) {
    if (isFlagged(state)) return "fix";
    if (state == ResolverState::Public) return "public";
    return state == ResolverState::Watch ? "watch" : nullptr;
}

namespace {

// Without a list of public resolvers the answer is null, and both callers then treat the address
// as an ordinary resolver.
const std::string* publicName(std::string_view address, const PageContext& context) {
    if (context.publicResolvers == nullptr) return nullptr;
    return publicResolverName(*context.publicResolvers, address);
}

}  // namespace

Html resolverLink(std::string_view address, const PageContext& context) {
    // The agent asked the system resolver: no outbound interface with name servers.
    if (address.empty()) return text("（系统解析器）");
    Html link = el(
        "a", {{"class", "resolver"}, {"href", "/admin/resolver?address=" + percentEncode(address)}},
        shown(address, kCellChars));
    if (const std::string* name = publicName(address, context))
        link += text(" ") + el("small", {{"class", "public"}}, text("公共 DNS：" + *name));
    return link;
}

namespace {

// What to check first for a resolver whose probes fail, by their most frequent cause.
std::string failureAdvice(FailureCause cause) {
    // Each text starts with the cause's label, so staff see which failure the advice answers.
    const std::string why = std::string("近期的解析多为失败（") + causeLabel(cause) + "）：";
    switch (cause) {
        case FailureCause::Timeout:
            return why +
                   "这台解析器没有应答。请确认它在运行、学生所在网段能访问它，"
                   "防火墙放行 UDP 53 端口（查询与应答两个方向）。";
        case FailureCause::Socket:
            return why +
                   "连接被拒绝或无法建立。请确认 DNS 服务在这个地址的 UDP 53 端口上监听，"
                   "防火墙没有拒绝这些学生的网段。";
        case FailureCause::ServerFailure:
            return why +
                   "解析器有应答，但回答 SERVFAIL 或 REFUSED。请检查它的上游与转发"
                   "设置、是否允许学生网段递归查询，以及 DNSSEC 校验是否失败。";
        case FailureCause::NoSuchName:
            return why + "解析器说测试域名不存在。请检查它的上游、转发与过滤（拦截）规则。";
        case FailureCause::NoAddress:
            return why + "解析器回答了，但没有地址。请检查它的上游与过滤规则。";
        case FailureCause::None:
        case FailureCause::Other:
            break;
    }
    // None and Other end up here, where no particular check can be named and the report's own
    // error text is the best lead.
    return why + "请查看报告里的错误原文，检查这台解析器的运行与上游设置。";
}

}  // namespace

Html resolverAdvice(std::string_view address, ResolverState state, FailureCause cause,
                    const PageContext& context) {
    if (state == ResolverState::Fine) return Html();
    // Comes before the state tests, so a listed public address gets this text in every state but
    // Fine: the setting to change is on the students' computers, not on the resolver.
    if (const std::string* name = publicName(address, context))
        return text("这是公共 DNS（" + *name +
                    "），是学生自己在电脑上手动设置的，不是校园解析器：请提醒这些学生把 DNS "
                    "改回自动获取。");
    if (state == ResolverState::Flagged)
        return el("strong", {},
                  text("需修正：这台校园解析器把学生引向了别的运营商，请检查它的上游与转发设置。"));
    if (state == ResolverState::NoAnswer || state == ResolverState::Failing)
        return el("strong", {}, text(std::string(stateLabel(state)) + "：" + failureAdvice(cause)));
    // Reached by the states not handled above, so only Fine returns nothing.
    return text("待观察：有错配或解析失败，但还不够标为需修正。");
}

// Counts are matched to kVerdictLabels by position, so both must be in the same order. The
// separator goes before each entry but the first.
std::string verdictLine(const VerdictCounts& counts) {
    std::string out;
    for (std::size_t v = 0; v < counts.size(); ++v)
        out += (v ? " · " : "") + std::string(kVerdictLabels[v]) + " " + std::to_string(counts[v]);
    return out;
}

}  // namespace collector
