/*
 * Turns the posted body of a mark form into a bounded mark, then writes that mark together with
 * its audit entry. Parsing leaves the account and time unset; they have to be filled in before
 * storeAuditedMark, which puts both into the mark's row and the audit entry alike. The pair is
 * looked up inside the same transaction as the write.
 */
#include "mark_request.h"

#include "audit_log.h"
#include "query_text.h"
#include "return_path.h"
#include "stored_report.h"
#include "text.h"

namespace collector {

namespace {

// The audit entry keeps the start of the note, as it keeps the start of a page's address.
constexpr std::size_t kAuditDetailBytes = 1024;

}  // namespace

std::optional<MarkRequest> parseMarkRequest(std::string_view body, std::string& why) {
    // form[...] gives an empty string for an absent field, so a missing school or resolver fails
    // the checks below, while a missing state reads as Cleared.
    std::map<std::string, std::string> form = parseQuery(body);
    MarkRequest r;
    r.token = form["token"];
    r.back = returnPath(form["back"]);
    r.mark.school = form["school"];
    r.mark.resolver = form["resolver"];
    const std::optional<MarkState> state = parseMarkState(form["state"]);
    if (r.mark.school.empty() || r.mark.school.size() > kMaxMarkKeyBytes ||
        r.mark.resolver.empty() || r.mark.resolver.size() > kMaxMarkAddressBytes || !state) {
        why = "标记的学校、解析器或状态无效。";
        return std::nullopt;
    }
    r.mark.state = *state;
    std::optional<std::string> note = cleanNote(form["note"], why);
    if (!note) return std::nullopt;
    // cleanNote has run even for a clear, so a bad note refuses the request although its text
    // would be dropped here.
    r.mark.note = *state == MarkState::Cleared ? "" : std::move(*note);
    return r;
}

std::optional<bool> storeAuditedMark(SqlConnection& db, const ResolverMark& mark,
                                     const std::string& client) {
    bool known = false;
    std::string detail = "school=" + mark.school + " resolver=" + mark.resolver +
                         " state=" + markStateName(mark.state) + " note=" + mark.note;
    // A note of 500 three-byte characters is 1500 bytes, so notes that cleanNote accepts can still
    // be cut here.
    if (detail.size() > kAuditDetailBytes) detail.resize(kAuditDetailBytes);
    detail = netcheck::toValidUTF8(detail);  // the cut may end inside a character
    const bool ok = sqlTransaction(db, [&] {
        SqlRows rows;
        // Only a pair the summaries know: a form cannot fill the table with made-up names.
        if (!sqlRun(db,
                    "SELECT 1 FROM resolver_totals t JOIN school_groups g ON g.id = t.group_id"
                    " JOIN resolvers r ON r.id = t.resolver_id WHERE g.hash = ?1 AND g.key = ?2"
                    " AND r.hash = ?3 AND r.address = ?4",
                    {sqlInt(textHash(mark.school)), sqlText(mark.school),
                     sqlInt(textHash(mark.resolver)), sqlText(mark.resolver)},
                    &rows))
            return false;
        known = !rows.rows.empty();
        // True ends the transaction with nothing written, so an unknown pair gives false and a
        // failed store gives nullopt.
        if (!known) return true;
        return recordMark(db, mark) &&
               recordAudit(db, {mark.at, mark.account, client, "mark", detail, 1, 0});
    });
    if (!ok) return std::nullopt;
    return known;
}

}  // namespace collector
