/*
 * Renders a resolver's staff mark as Html, together with the form that changes it. markCell puts
 * markSummary's output before markForm's, while markList reuses markSummary for each item and
 * offers no form. Nothing is stored here: the form posts to /admin/mark, its hidden fields
 * carrying the token, the school and resolver being marked, and the page to go back to.
 */
#include "mark_cell.h"

#include "admin_pages_parts.h"
#include "local_time.h"

namespace collector {

namespace {

Html hidden(const char* name, std::string_view value) {
    return voidEl("input", {{"type", "hidden"}, {"name", name}, {"value", std::string(value)}});
}

Html option(const char* value, const char* label, bool selected) {
    Attrs attrs{{"value", value}};
    // In HTML the mere presence of this attribute selects the option, even with an empty value, so
    // it must be left out for the others.
    if (selected) attrs.push_back({"selected", ""});
    return el("option", attrs, text(label));
}

Html markForm(const ResolverMark* mark, std::string_view school, std::string_view resolver,
              const PageContext& context) {
    const MarkState now = mark != nullptr ? mark->state : MarkState::Cleared;
    // Preselects the likely next step: mended when the mark is at handling, otherwise handling.
    // Clearing is never preselected, so submitting the form untouched cannot remove a mark.
    const Html states = option("handling", "处理中", now != MarkState::Handling) +
                        option("mended", "已修复", now == MarkState::Handling) +
                        option("clear", "清除标记", false);
    return el("form", {{"method", "post"}, {"action", "/admin/mark"}, {"class", "mark-form"}},
              hidden("token", context.formToken), hidden("school", school),
              hidden("resolver", resolver), hidden("back", context.target),
              el("select", {{"name", "state"}, {"aria-label", "标记"}}, states),
              voidEl("input", {{"type", "text"},
                               {"name", "note"},
                               {"maxlength", std::to_string(kMaxNoteChars)},
                               {"placeholder", "备注"},
                               {"aria-label", "备注"}}),
              el("button", {{"type", "submit"}}, text("标记")));
}

}  // namespace

Html markSummary(const ResolverMark* mark) {
    // A cleared mark reads the same as no mark, and the null test must come before the state is
    // read.
    if (mark == nullptr || mark->state == MarkState::Cleared) return {};
    const char* cls = mark->state == MarkState::Mended ? "mark mark-mended" : "mark mark-handling";
    Html out = el("span", {{"class", cls}}, text(markStateLabel(mark->state)));
    if (!mark->note.empty())
        out += text(" ") + el("span", {{"class", "mark-note"}}, text(mark->note));
    out += text(" ") + el("small", {{"class", "mark-by"}},
                          text(mark->account + " 标于 " + localMinute(mark->at)));
    return out;
}

Html markList(const std::vector<ResolverMark>& marks, std::size_t most) {
    Html items;
    for (std::size_t i = 0; i < marks.size() && i < most; ++i)
        items +=
            el("li", {}, shown(marks[i].resolver, kCellChars), text(" "), markSummary(&marks[i]));
    // With 12 marks and most 10, ten are listed and this line counts 2; the guard also keeps the
    // unsigned subtraction from wrapping.
    if (marks.size() > most)
        items += el("li", {}, text("另有 " + std::to_string(marks.size() - most) + " 个"));
    // No marks give empty Html rather than an empty list element.
    return items.empty() ? items : el("ul", {{"class", "marks"}}, items);
}

Html markCell(const ResolverMark* mark, std::string_view school, std::string_view resolver,
              const PageContext& context) {
    // The summary is shown even when the form below is withheld.
    Html out = markSummary(mark);
    // Each row's form repeats the key and the way back: a page of long ones would grow with
    // every row, so such a school is not marked.
    if (!context.formToken.empty() && school.size() <= kMaxMarkKeyBytes &&
        resolver.size() <= kMaxMarkAddressBytes)
        out += markForm(mark, school, resolver, context);
    return out;
}

}  // namespace collector
