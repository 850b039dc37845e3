// The operator's small two-column CSV files (aliases, public resolvers), read with the RFC 4180
// record reader. A header row is optional and matched without regard to case; columns are then
// found by name and others ignored. The first refused line is the error, naming the file, the
// line and its text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// row() gets the fields in the order of `columns` (without a header, the first columns in
// order); it returns false with a reason to refuse the line.
using CsvRow =
    std::function<bool(std::size_t line, const std::vector<std::string>& fields, std::string& why)>;
bool readSimpleCsv(std::string_view text, const std::string& path,
                   const std::vector<std::string>& columns, const CsvRow& row, std::string& error);

}  // namespace collector
