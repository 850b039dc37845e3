/*
 * Reads small CSV texts one record at a time and hands each data row to a callback, with the
 * fields in the order the caller asked for. readSimpleCsv skips blank and # lines, lets
 * splitCsvRecord cut the next record, and settles from the first record whether columns go by name
 * or by position. The first fault ends the reading, so rows already given to the callback stay
 * delivered; a caller that wants all or nothing must collect them aside.
 */
#include "simple_csv.h"

#include <algorithm>

#include "text.h"

namespace collector {

using netcheck::equalsIgnoreCase;
using netcheck::trimSpace;

bool splitCsvRecord(std::string_view text, std::size_t start, std::vector<std::string>& fields,
                    std::size_t& next) {
    fields.clear();
    std::string field;
    std::size_t i = start;
    for (;;) {
        field.clear();
        if (i < text.size() && text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= text.size()) return false;  // unterminated quote
                if (text[i] == '"') {
                    // A doubled quote stands for one quote and the field goes on: "a""b" yields
                    // a"b.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
                return false;  // text after the closing quote
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                if (text[i] == '"') return false;  // a quote inside an unquoted field
                field += text[i++];
            }
        }
        fields.push_back(field);
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        break;
    }
    // Takes LF, CRLF or a lone CR as the end of the record, so next lands on the following
    // record's first character.
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
    next = i;
    return true;
}

namespace {

std::size_t lineOf(std::string_view text, std::size_t offset) {
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

std::string lineText(std::string_view text, std::size_t start) {
    const std::size_t end = text.find_first_of("\r\n", start);
    return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace

bool readSimpleCsv(std::string_view text, const std::string& path,
                   const std::vector<std::string>& columns, const CsvRow& row, std::string& error) {
    std::vector<std::size_t> index(columns.size());
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
    bool first = true;
    std::vector<std::string> fields;
    std::vector<std::string> picked(columns.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t line = lineOf(text, at);
        // Since at moves on only after a record is accepted, the line number and text reported are
        // those where the failing record starts, even if its quoted fields span several lines.
        const auto fail = [&](const std::string& why) {
            error = path + ":" + std::to_string(line) + ": " + why + ": " + lineText(text, at);
            return false;
        };
        const std::size_t eol = text.find('\n', at);
        const std::string_view whole =
            trimSpace(text.substr(at, eol == std::string_view::npos ? eol : eol - at));
        // Tested only where a record starts, so a # or an empty line inside a quoted field that
        // spans lines is kept as data.
        if (whole.empty() || whole.front() == '#') {
            at = eol == std::string_view::npos ? text.size() : eol + 1;
            continue;
        }
        std::size_t next = 0;
        if (!splitCsvRecord(text, at, fields, next)) return fail("malformed quoting");
        for (std::string& f : fields) f = std::string(trimSpace(f));
        if (first) {
            first = false;
            // fields.size() marks a column not found. With columns address,name a first row of
            // name,note,address gives named = {2, 0}.
            std::vector<std::size_t> named(columns.size(), fields.size());
            for (std::size_t c = 0; c < columns.size(); ++c) {
                for (std::size_t f = 0; f < fields.size(); ++f) {
                    if (equalsIgnoreCase(fields[f], columns[c])) named[c] = f;
                }
            }
            // One matching name makes the row a header, so a header with another column misspelt
            // is refused instead of being read as data.
            const bool header = std::any_of(named.begin(), named.end(),
                                            [&](std::size_t n) { return n < fields.size(); });
            if (header) {
                if (std::find(named.begin(), named.end(), fields.size()) != named.end())
                    return fail("the header lacks a column this file needs");
                index = named;
                at = next;
                continue;
            }
        }
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // Only the columns asked for must be present; further fields in a row are ignored.
            if (index[c] >= fields.size())
                return fail("expected " + std::to_string(columns.size()) + " columns");
            picked[c] = fields[index[c]];
        }
        std::string why;
        if (!row(line, picked, why)) return fail(why);
        at = next;
    }
    return true;
}

}  // namespace collector
