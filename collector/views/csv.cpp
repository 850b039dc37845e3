/*
 * Builds CSV text meant for spreadsheet programs. csvTable starts with a byte order mark, which
 * tells them the text is UTF-8, then passes each cell, the header's too, through csvCell, which
 * repairs the encoding, marks formulas as text and quotes last.
 */
#include "csv.h"

#include "text.h"

namespace collector {

namespace {

// What a spreadsheet skips before it looks for a formula: spaces, tabs, NBSP, U+3000, U+200B
// and U+FEFF.
std::size_t blankLength(std::string_view text) {
    for (std::string_view blank : {" ", "\t", "\u00A0", "\u3000", "\u200B", "\uFEFF"})
        if (text.substr(0, blank.size()) == blank) return blank.size();
    return 0;
}

// = + - @ and their full-width forms start a formula.
bool startsFormula(std::string_view text) {
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@'))
        return true;
    for (std::string_view sign : {"\uFF1D", "\uFF0B", "\uFF0D", "\uFF20"})
        if (text.substr(0, sign.size()) == sign) return true;
    return false;
}

bool looksLikeFormula(std::string_view cell) {
    // Checked before blanks are skipped: blankLength would drop a leading tab, and it does not
    // know the carriage return.
    if (!cell.empty() && (cell[0] == '\t' || cell[0] == '\r')) return true;
    while (const std::size_t blank = blankLength(cell)) cell.remove_prefix(blank);
    return startsFormula(cell);
}

}  // namespace

std::string csvCell(std::string_view text) {
    std::string cell = netcheck::toValidUTF8(text);
    // The apostrophe makes a spreadsheet take the cell as text, so -5 becomes '-5. Added before
    // the quoting, it ends up inside the quotes.
    if (looksLikeFormula(cell)) cell = "'" + cell;
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string csvTable(const std::vector<std::string>& header,
                     const std::vector<std::vector<std::string>>& rows) {
    std::string out = "\xEF\xBB\xBF";
    const auto line = [&out](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) out += ',';
            out += csvCell(cells[i]);
        }
        out += "\r\n";
    };
    line(header);
    for (const auto& row : rows) line(row);
    return out;
}

}  // namespace collector
