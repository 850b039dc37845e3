// What the staff pages share: replies, cut and escaped cells, verdict badges, links to schools,
// the pager. Each page is a file of its own (admin_pages_*.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "admin_pages.h"
#include "admin_queries.h"
#include "html.h"
#include "query_text.h"

namespace collector {

// How much of a field written by a report's sender a page shows, in characters: a table cell
// (room for a list of eight answers with their carriers), a field of the report page, and the
// routing table and raw body there. With at most 14 bytes of HTML per character (a control
// shown as "&lt;U+202E&gt;"), no page comes near 2 MiB whatever was sent.
inline constexpr std::size_t kCellChars = 256;
inline constexpr std::size_t kFieldChars = 2000;
inline constexpr std::size_t kBlockChars = 16000;
// The longest school name (bytes) put into a link's query; longer names are linked through
// one of their reports.
inline constexpr std::size_t kMaxNameInLink = 512;

HttpResponse pageResponse(int status, std::string_view title, const Html& body,
                          bool loggedIn = true);
HttpResponse csvResponse(std::string body, const std::string& filename);
HttpResponse notFound(std::string_view what);
HttpResponse failure();

// "28.6%" of whole; "0%" when whole is 0.
std::string share(long long part, long long whole);

// The verdict's word, and for a failed report its cause (a causeCode) beside it.
Html verdictBadge(std::string_view code, std::string_view cause = "");

// text cut to maxChars characters and escaped; a cut ends in a visible mark, which links to
// wholeHref (where the whole value is) when there is one.
Html shown(std::string_view text, std::size_t maxChars, const std::string& wholeHref = "");
// The title of a page about text: cut like a cell, with the mark (escaped as the title).
std::string shownTitle(std::string_view text);

// How links name a school: by its group key when that is short, otherwise through its newest
// report; empty when there is neither.
std::string schoolQuery(std::string_view key, long long report);
// The display name (cut) linked to the school's page.
Html schoolLink(std::string_view display, std::string_view key, long long report);

Html td(const Html& content, const char* cls = nullptr);
Html tdNum(long long n);
// A row of header cells from plain labels.
Html headerRow(const std::vector<std::string>& labels);
// A table in a box of its own that scrolls sideways on a narrow screen, so the page does not.
Html scrollTable(const char* id, const Html& head, const Html& rows);
// The same for a table that holds 状态 or 建议: on a narrow screen each row is a card of cells
// labelled with labels (the columns' names), those two first. head: a header row of its own
// (sort links); empty: the labels.
Html cardTable(const char* id, const std::vector<std::string>& labels, const Html& rows,
               const Html& head = Html());

// The page a request asks for (?page=N, from 1), never past the last one there is.
long long pageNumber(const Query& q);
// "上一页 第 2 / 9 页，共 420 条 下一页"; base ends in "?" or "&".
Html pager(const std::string& base, long long page, long long total);

// A page of a list read by keyset cursor: 上一页 links to before=PREV, 下一页 to after=NEXT
// (an empty cursor text: no link); page is the number shown (the links carry it on), total
// the rows in all (-1: not counted, a filtered list). base ends in "?" or "&".
struct KeysetLinks {
    long long page = 1;
    long long total = -1;
    std::string prev, next;
};
Html keysetPager(const std::string& base, const KeysetLinks& links);
// A page read by id: after=ID or before=ID as its links give them; anything else the first.
IdPlace idPlaceOf(const Query& q);

// The filter a list page's query names: q (searched in the schools' normal form), from and to
// (local days), verdict and carrier. error: why the query's values cannot be used.
ReportFilter filterOf(const Query& q, const PageContext& context, std::string& error);
// The filter as query parameters for links, each followed by "&" ("" when there is none).
std::string filterQuery(const ReportFilter& filter);
// The plain GET form that sets the filter (no script needed); hidden: parameters it keeps (the
// school or the resolver the page is about). withSearch: the school-name box.
struct Hidden {
    const char* name;
    std::string value;
};
Html filterForm(const std::string& action, const ReportFilter& filter,
                const std::vector<std::string>& carriers, bool withSearch,
                const std::vector<Hidden>& hidden = {}, bool withCause = false);

// 需修正 / 无响应 / 故障 / 公共 DNS / 待观察 as a badge; nothing for a resolver that is fine.
Html stateBadge(ResolverState state);
// The class of a table row in that state ("fix", "public", "watch"), null when fine.
const char* stateRowClass(ResolverState state);
// The address linked to its resolver page, with its name when it is a well-known public one.
Html resolverLink(std::string_view address, const PageContext& context);
// What staff should do about a resolver: for a flagged campus resolver, fix it (what to check
// follows the window's most frequent failure cause for one that fails); for a public
// resolver, the students set it by hand; empty otherwise.
Html resolverAdvice(std::string_view address, ResolverState state, FailureCause cause,
                    const PageContext& context);
// "正常 3 · 错配 1 · 失败 0 · 未知 0".
std::string verdictLine(const VerdictCounts& counts);

}  // namespace collector
