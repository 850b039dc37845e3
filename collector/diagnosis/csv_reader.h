// RFC 4180 records, read one at a time from text held in memory: fields separated by commas,
// a field in double quotes may hold commas, line ends and quotes (written ""), records end at
// CRLF or LF. For the operator's files (prefix table, aliases, public resolvers): a UTF-8
// byte-order mark at the start, blank lines and lines whose first character (after spaces) is
// '#' are skipped, and every record says the line it began on, so a refusal can name it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

struct CsvReader {
    explicit CsvReader(std::string_view text);
    std::string_view data;
    std::size_t pos = 0;
    std::size_t line = 1;  // the line pos is on
};

struct CsvRecord {
    std::vector<std::string> fields;
    std::size_t line = 0;   // where the record begins, counted from 1
    std::string_view text;  // the record as written, without its line end
};

enum class CsvRead {
    Record,     // record holds the next record
    End,        // no records are left
    Malformed,  // record.line and record.text name it, error says why; reading goes on after it
};

CsvRead nextCsvRecord(CsvReader& reader, CsvRecord& record, std::string& error);

// The text of a record for a message: quoted, control bytes escaped, cut at a character
// boundary after maxBytes.
std::string quoteForMessage(std::string_view text, std::size_t maxBytes = 120);

}  // namespace collector
