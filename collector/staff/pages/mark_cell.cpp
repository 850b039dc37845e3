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
    if (selected) attrs.push_back({"selected", ""});
    return el("option", attrs, text(label));
}

Html markForm(const ResolverMark* mark, std::string_view school, std::string_view resolver,
              const PageContext& context) {
    const MarkState now = mark != nullptr ? mark->state : MarkState::Cleared;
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
    if (mark == nullptr || mark->state == MarkState::Cleared) return {};
    const char* cls = mark->state == MarkState::Mended ? "mark mark-mended" : "mark mark-handling";
    Html out = el("span", {{"class", cls}}, text(markStateLabel(mark->state)));
    if (!mark->note.empty()) out += text(" ") + el("span", {{"class", "mark-note"}}, text(mark->note));
    out += text(" ") + el("small", {{"class", "mark-by"}},
                          text(mark->account + " 标于 " + localMinute(mark->at)));
    return out;
}

Html markCell(const ResolverMark* mark, std::string_view school, std::string_view resolver,
              const PageContext& context) {
    Html out = markSummary(mark);
    if (!context.formToken.empty()) out += markForm(mark, school, resolver, context);
    return out;
}

}  // namespace collector
