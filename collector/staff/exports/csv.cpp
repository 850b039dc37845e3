#include "csv.h"

#include "text.h"

namespace collector {

namespace {

using namespace std::string_view_literals;

// What a spreadsheet skips before it looks for a formula: NUL (dropped as the file is read),
// spaces, tabs, NBSP, U+3000, U+200B and U+FEFF.
std::size_t blankLength(std::string_view text) {
    for (std::string_view blank :
         {"\0"sv, " "sv, "\t"sv, "\u00A0"sv, "\u3000"sv, "\u200B"sv, "\uFEFF"sv})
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
    if (cell.empty()) return false;
    // Most cells start with a byte that can begin neither a blank nor a sign: done at once.
    const auto first = static_cast<unsigned char>(cell[0]);
    if (first != '\0' && first != ' ' && first != '\t' && first != '\r' && first != '=' &&
        first != '+' && first != '-' && first != '@' && first != 0xC2 && first != 0xE2 &&
        first != 0xE3 && first != 0xEF)
        return false;
    if (cell[0] == '\t' || cell[0] == '\r') return true;
    while (const std::size_t blank = blankLength(cell)) cell.remove_prefix(blank);
    return startsFormula(cell);
}

}  // namespace

std::string csvCell(std::string_view text) {
    std::string cell;
    appendCsvCell(cell, text);
    return cell;
}

void appendCsvCell(std::string& out, std::string_view text) {
    // One pass: whether it needs quotes, and whether it is valid UTF-8 as it is.
    bool quoted = false;
    std::string repaired;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            quoted = quoted || c == ',' || c == '"' || c == '\r' || c == '\n';
            ++i;
        } else if (const std::size_t n = netcheck::utf8SequenceLength(text.substr(i))) {
            i += n;
        } else {
            repaired = netcheck::toValidUTF8(text);
            text = repaired;
            break;
        }
    }
    if (!repaired.empty()) quoted = text.find_first_of(",\"\r\n") != std::string_view::npos;
    if (quoted) out += '"';
    if (looksLikeFormula(text)) out += '\'';
    if (!quoted) {
        out += text;
        return;
    }
    for (std::size_t start = 0;;) {
        const std::size_t quote = text.find('"', start);
        out += text.substr(start, quote == std::string_view::npos ? quote : quote + 1 - start);
        if (quote == std::string_view::npos) break;
        out += '"';
        start = quote + 1;
    }
    out += '"';
}

void appendCsvLine(std::string& out, std::initializer_list<std::string_view> cells) {
    bool first = true;
    for (std::string_view cell : cells) {
        if (!first) out += ',';
        first = false;
        appendCsvCell(out, cell);
    }
    out += "\r\n";
}

void appendCsvLine(std::string& out, const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += ',';
        appendCsvCell(out, cells[i]);
    }
    out += "\r\n";
}

std::string csvTable(const std::vector<std::string>& header,
                     const std::vector<std::vector<std::string>>& rows) {
    std::string out(kCsvByteOrderMark);
    appendCsvLine(out, header);
    for (const auto& row : rows) appendCsvLine(out, row);
    return out;
}

}  // namespace collector
