// CSV for spreadsheets: UTF-8 with a byte-order mark (so Chinese text opens right), RFC 4180
// quoting, and cells that a spreadsheet would take for a formula made inert.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// What a CSV file starts with, so that spreadsheets read it as UTF-8.
inline constexpr std::string_view kCsvByteOrderMark = "\xEF\xBB\xBF";

// One cell: valid UTF-8; a cell whose first character other than NULs, spaces, tabs, NBSP,
// U+3000, U+200B and U+FEFF is = + - @ or one of their full-width forms, or that begins with a tab or
// carriage return, gets a "'" before it; quoted when it holds a comma, quote or line break.
std::string csvCell(std::string_view text);
// The same, appended to out without a copy of text where it is valid UTF-8.
void appendCsvCell(std::string& out, std::string_view text);

// One line of cells, ended by CRLF, appended to out.
void appendCsvLine(std::string& out, std::initializer_list<std::string_view> cells);
void appendCsvLine(std::string& out, const std::vector<std::string>& cells);

// The BOM, then the header and the rows, each line ended by CRLF.
std::string csvTable(const std::vector<std::string>& header,
                     const std::vector<std::vector<std::string>>& rows);

}  // namespace collector
