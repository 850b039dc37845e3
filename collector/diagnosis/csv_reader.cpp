/*
 * Reads CSV records one by one from a text that the reader only views, so that text must outlive
 * the reader and the text view in each record. A call to nextCsvRecord passes over blank and
 * comment lines, then collects fields up to a line end. Good or malformed, it leaves the reader at
 * the next line or at the end, so the caller can go on. Once the constructor has run, the position
 * changes through moveTo, which keeps the line number in step.
 */
#include "csv_reader.h"

#include <algorithm>

#include "text.h"

namespace collector {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// A record ends at LF or at CRLF; a CR alone is part of its field.
bool lineEndAt(std::string_view d, std::size_t i) {
    return d[i] == '\n' || (d[i] == '\r' && i + 1 < d.size() && d[i + 1] == '\n');
}

// Counts the line feeds between pos and to, so a quoted field that spans lines advances the number
// by each of them. The target must not lie before pos.
void moveTo(CsvReader& r, std::size_t to) {
    r.line += static_cast<std::size_t>(
        std::count(r.data.begin() + static_cast<std::ptrdiff_t>(r.pos),
                   r.data.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    r.pos = to;
}

// Past the line that holds position at.
void skipLineOf(CsvReader& r, std::size_t at) {
    const std::size_t newline = r.data.find('\n', at);
    moveTo(r, newline == std::string_view::npos ? r.data.size() : newline + 1);
}

std::string_view withoutLineEnd(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

}  // namespace

CsvReader::CsvReader(std::string_view text) : data(text) {
    if (data.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
}

CsvRead nextCsvRecord(CsvReader& r, CsvRecord& record, std::string& error) {
    const std::string_view d = r.data;
    // Blank lines and comments between records.
    for (;;) {
        std::size_t i = r.pos;
        while (i < d.size() && blank(d[i])) ++i;
        if (i >= d.size()) {
            moveTo(r, d.size());
            return CsvRead::End;
        }
        if (!lineEndAt(d, i) && d[i] != '#') break;
        skipLineOf(r, i);
    }
    record.fields.clear();
    record.line = r.line;
    // The record starts at the line's first byte, not after its blanks, so an unquoted first field
    // keeps its leading spaces.
    const std::size_t start = r.pos;
    // Reading resumes after the line that holds the fault, which may come later than the line the
    // record began on.
    const auto malformed = [&](const char* why, std::size_t at) {
        error = why;
        const std::size_t newline = d.find('\n', at);
        const std::size_t end = newline == std::string_view::npos ? d.size() : newline + 1;
        record.text = withoutLineEnd(d.substr(start, end - start));
        moveTo(r, end);
        return CsvRead::Malformed;
    };
    std::size_t i = start;
    for (;;) {
        std::string field;
        std::size_t open = i;
        while (open < d.size() && blank(d[open])) ++open;
        // Blanks before an opening quote are dropped; without a quote, i still stands before them
        // and they join the field.
        if (open < d.size() && d[open] == '"') {
            i = open + 1;
            for (;;) {
                // An open quote swallows the rest of the text, so the next call returns End.
                if (i >= d.size()) return malformed("a quoted field is not closed", d.size());
                if (d[i] == '"') {
                    if (i + 1 < d.size() && d[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += d[i++];
            }
            while (i < d.size() && blank(d[i])) ++i;
            if (i < d.size() && d[i] != ',' && !lineEndAt(d, i))
                return malformed("text after a closing quote", i);
        } else {
            while (i < d.size() && d[i] != ',' && !lineEndAt(d, i)) {
                if (d[i] == '"') return malformed("a quote inside a field that is not quoted", i);
                field += d[i++];
            }
        }
        record.fields.push_back(std::move(field));
        // A comma promises another field, so "a," gives two: "a" and an empty one.
        if (i < d.size() && d[i] == ',') {
            ++i;
            continue;
        }
        record.text = d.substr(start, i - start);
        if (i < d.size()) i += d[i] == '\r' ? 2u : 1u;
        moveTo(r, i);
        return CsvRead::Record;
    }
}

std::string quoteForMessage(std::string_view text, std::size_t maxBytes) {
    bool cut = false;
    if (text.size() > maxBytes) {
        // With a limit of 120 and a three-byte character at bytes 119 to 121, byte 120 is a
        // continuation byte, so end steps back to 119 and the whole character is left out.
        std::size_t end = maxBytes;
        // Back to the start of a UTF-8 sequence, so the cut splits no character.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text = text.substr(0, end);
        cut = true;
    }
    std::string out = "\"";
    for (const char c : netcheck::toValidUTF8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4u];
            out += kHex[byte & 15u];
        } else {
            out += c;
        }
    }
    out += cut ? "\"..." : "\"";
    return out;
}

}  // namespace collector
