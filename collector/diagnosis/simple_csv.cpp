#include "simple_csv.h"

#include <algorithm>

#include "csv_reader.h"
#include "text.h"

namespace collector {

using netcheck::equalsIgnoreCase;
using netcheck::trimSpace;

bool readSimpleCsv(std::string_view text, const std::string& path,
                   const std::vector<std::string>& columns, const CsvRow& row, std::string& error) {
    std::vector<std::size_t> index(columns.size());
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
    CsvReader reader(text);
    CsvRecord record;
    std::vector<std::string> picked(columns.size());
    for (bool first = true;; first = false) {
        std::string why;
        const CsvRead read = nextCsvRecord(reader, record, why);
        if (read == CsvRead::End) return true;
        const auto fail = [&](const std::string& reason) {
            error = path + ":" + std::to_string(record.line) + ": " + reason + ": " +
                    quoteForMessage(record.text);
            return false;
        };
        if (read == CsvRead::Malformed) return fail(why);
        for (std::string& f : record.fields) f = std::string(trimSpace(f));
        if (first) {
            std::vector<std::size_t> named(columns.size(), record.fields.size());
            for (std::size_t c = 0; c < columns.size(); ++c) {
                for (std::size_t f = 0; f < record.fields.size(); ++f) {
                    if (equalsIgnoreCase(record.fields[f], columns[c])) named[c] = f;
                }
            }
            if (std::any_of(named.begin(), named.end(),
                            [&](std::size_t n) { return n < record.fields.size(); })) {
                if (std::find(named.begin(), named.end(), record.fields.size()) != named.end())
                    return fail("the header lacks a column this file needs");
                index = named;
                continue;
            }
        }
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (index[c] >= record.fields.size())
                return fail("expected " + std::to_string(columns.size()) + " columns");
            picked[c] = record.fields[index[c]];
        }
        if (!row(record.line, picked, why)) return fail(why);
    }
}

}  // namespace collector
