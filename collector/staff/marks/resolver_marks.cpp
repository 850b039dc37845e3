/*
 * Stores marks as rows that are added and not changed, and works out the current mark of a pair
 * when reading. The state's stored name ties the two sides together: recordMark writes
 * markStateName, and readMarks filters on that text and turns it back with parseMarkState. Notes
 * are to go through cleanNote before they reach recordMark, which checks nothing itself.
 */
#include "resolver_marks.h"

#include "text.h"

namespace collector {

// These names are in stored rows: if one were changed, parseMarkState would no longer know the old
// rows and readMarks would give them as Cleared.
const char* markStateName(MarkState state) {
    switch (state) {
        case MarkState::Handling:
            return "handling";
        case MarkState::Mended:
            return "mended";
        case MarkState::Cleared:
            break;
    }
    return "";
}

const char* markStateLabel(MarkState state) {
    switch (state) {
        case MarkState::Handling:
            return "处理中";
        case MarkState::Mended:
            return "已修复";
        case MarkState::Cleared:
            break;
    }
    return "";
}

// "clear" is accepted as input only; markStateName writes a cleared state as the empty string.
// Case matters, and other names give nullopt.
std::optional<MarkState> parseMarkState(std::string_view name) {
    if (name == "handling") return MarkState::Handling;
    if (name == "mended") return MarkState::Mended;
    if (name == "" || name == "clear") return MarkState::Cleared;
    return std::nullopt;
}

std::optional<std::string> cleanNote(std::string_view note, std::string& why) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < note.size();) {
        const std::size_t n = netcheck::utf8SequenceLength(note.substr(i));
        // A length of 0 marks a broken sequence; returning here also keeps the loop from standing
        // still, since i moves on by n.
        if (n == 0) {
            why = "备注不是有效的 UTF-8 文本。";
            return std::nullopt;
        }
        const auto c = static_cast<unsigned char>(note[i]);
        // C1 controls are U+0080..U+009F: C2 80 .. C2 9F.
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(note[i + 1]) < 0xA0;
        // Tested before the control characters, because these three are below 0x20 too and would
        // be refused.
        if (c == '\t' || c == '\r' || c == '\n') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7F || c1) {
            why = "备注里有控制字符。";
            return std::nullopt;
        } else {
            out.append(note.substr(i, n));
        }
        i += n;
        // Counted before the trim, so outer spaces use up the limit: 500 characters and a final
        // line break make 501 and are refused.
        if (++chars > kMaxNoteChars) {
            why = "备注最多 " + std::to_string(kMaxNoteChars) + " 个字。";
            return std::nullopt;
        }
    }
    return std::string(netcheck::trimSpace(out));
}

bool recordMark(SqlConnection& db, const ResolverMark& mark) {
    return sqlRun(db,
                  "INSERT INTO resolver_marks (school, resolver, state, note, account, at)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  {sqlText(mark.school), sqlText(mark.resolver), sqlText(markStateName(mark.state)),
                   sqlText(mark.note), sqlText(mark.account), sqlText(mark.at)});
}

// The inner maximum counts cleared rows as well. With "handling" at id 5 and a clear at id 9, row
// 5 is not the newest and row 9 has no state, so the pair gives nothing; a state test inside the
// maximum would bring row 5 back.
bool readMarks(SqlConnection& db, const std::string& school, const std::string& resolver,
               std::vector<ResolverMark>& out, int limit) {
    // The newest row of each pair; its index (school, resolver, id) serves both the inner
    // maximum and a page's one school or one resolver.
    static const std::string sql =
        "SELECT m.school, m.resolver, m.state, m.note, m.account, m.at FROM resolver_marks m"
        " WHERE (?1 = '' OR m.school = ?1) AND (?2 = '' OR m.resolver = ?2) AND m.state <> ''"
        " AND m.id = (SELECT max(l.id) FROM resolver_marks l WHERE l.school = m.school"
        " AND l.resolver = m.resolver) ORDER BY m.id DESC LIMIT ?3";
    SqlRows rows;
    if (!sqlRun(db, sql, {sqlText(school), sqlText(resolver), sqlInt(limit)}, &rows)) return false;
    // Emptied only after the query succeeded, so a failed read leaves the caller's list as it was.
    out.clear();
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        ResolverMark m;
        m.school = sqlRowText(rows, i, 0);
        m.resolver = sqlRowText(rows, i, 1);
        m.state = parseMarkState(sqlRowText(rows, i, 2)).value_or(MarkState::Cleared);
        m.note = sqlRowText(rows, i, 3);
        m.account = sqlRowText(rows, i, 4);
        m.at = sqlRowText(rows, i, 5);
        out.push_back(std::move(m));
    }
    return true;
}

// The pointer leads into marks and holds only while that vector is neither changed nor destroyed.
const ResolverMark* findMark(const std::vector<ResolverMark>& marks, std::string_view school,
                             std::string_view resolver) {
    for (const ResolverMark& m : marks)
        if (m.school == school && m.resolver == resolver) return &m;
    return nullptr;
}

}  // namespace collector
