// The operator's small CSV files (aliases, public resolvers): RFC 4180 records, with the
// conveniences an edited file needs. A header row is optional and matched without regard to
// case; columns are then found by name and others ignored. Lines starting with # and blank lines
// are skipped. Errors name the file, the line and its text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// Splits one record; false on a malformed quote. `next` is where the following record starts.
bool splitCsvRecord(std::string_view text, std::size_t start, std::vector<std::string>& fields,
                    std::size_t& next);

// row() gets the fields in the order of `columns` (without a header, the first columns in
// order); it returns false with a reason to refuse the line.
using CsvRow =
    std::function<bool(std::size_t line, const std::vector<std::string>& fields, std::string& why)>;
bool readSimpleCsv(std::string_view text, const std::string& path,
                   const std::vector<std::string>& columns, const CsvRow& row, std::string& error);

}  // namespace collector
