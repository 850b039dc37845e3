// RFC 4180 CSV, as the collector's downloads write it, read back into rows.
#pragma once

#include <string>
#include <vector>

namespace collector_test {

// Reads CSV text byte by byte into rows of cells, with one flag telling whether the current byte
// lies inside quotes, where commas and line ends are plain data. A doubled quote inside quotes
// gives one quote, and CRLF ends a row.
inline std::vector<std::vector<std::string>> parseCSV(const std::string& text) {
    std::vector<std::vector<std::string>> rows(1);
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(cell);
            cell.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(cell);
            cell.clear();
            rows.emplace_back();
            ++i;
        } else {
            cell += c;
        }
    }
    // The last CRLF has already opened a new row, so "a,b\r\n" leaves an empty one behind.
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

}  // namespace collector_test
