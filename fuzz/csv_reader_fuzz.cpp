// The RFC 4180 reader of the operator's files (nextCsvRecord) and its message quoting.
// Properties, for the input as a file:
// - reading ends, each call moving on; records come in line order, each naming the line it
//   begins on (1 + the line feeds before it) and its text as written (a part of the file);
// - a record's fields are no longer, together, than its text; a malformed one says why;
// - quoteForMessage gives valid UTF-8 in quotes with no control byte, of bounded length.
// For records made of the input's bytes, every field written in double quotes (quotes doubled),
// records ended by LF or CRLF and a byte-order mark in front: reading gives back each record's
// fields exactly, on the line it was written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv_reader.h"
#include "fuzz_check.h"
#include "text.h"

namespace {

using netcheck::fuzz::require;

void checkMessage(std::string_view text) {
    const std::string message = collector::quoteForMessage(text, 40);
    require(netcheck::toValidUTF8(message) == message, "a message is valid UTF-8");
    require(std::none_of(message.begin(), message.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
            "a message holds no control byte");
    // Each byte kept becomes at most four (\xHH, or U+FFFD for an invalid one: three).
    require(message.size() <= 2 + 4 * 40 + 3, "a message is cut");
}

void checkReading(std::string_view file) {
    collector::CsvReader reader(file);
    collector::CsvRecord record;
    std::string error;
    std::size_t lastLine = 0;
    std::size_t calls = 0;
    for (;;) {
        require(++calls <= file.size() + 2, "reading ends");
        const std::size_t before = reader.pos;
        error.clear();
        const collector::CsvRead read = collector::nextCsvRecord(reader, record, error);
        if (read == collector::CsvRead::End) break;
        require(reader.pos > before, "each record moves the reader on");
        require(record.line > lastLine, "records come in line order");
        lastLine = record.line;
        const std::size_t at = static_cast<std::size_t>(record.text.data() - file.data());
        require(at <= file.size() && record.text.size() <= file.size() - at,
                "a record's text is part of the file");
        require(record.line ==
                    1 + static_cast<std::size_t>(std::count(file.begin(),
                                                            file.begin() + static_cast<long>(at),
                                                            '\n')),
                "a record names the line it begins on");
        checkMessage(record.text);
        if (read == collector::CsvRead::Malformed) {
            require(!error.empty(), "a malformed record says why");
            continue;
        }
        std::size_t bytes = 0;
        for (const std::string& field : record.fields) bytes += field.size();
        require(!record.fields.empty() && bytes <= record.text.size(),
                "fields come from the record's text");
    }
    require(reader.pos == file.size(), "reading goes to the end");
}

void checkWritten(FuzzedDataProvider& in) {
    std::vector<std::vector<std::string>> records(in.ConsumeIntegralInRange<std::size_t>(1, 4));
    std::vector<std::size_t> lines;
    std::string file = "\xEF\xBB\xBF";
    std::size_t line = 1;
    for (auto& fields : records) {
        fields.resize(in.ConsumeIntegralInRange<std::size_t>(1, 4));
        lines.push_back(line);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            fields[i] = in.ConsumeRandomLengthString(32);
            std::string quoted = "\"";
            for (const char c : fields[i]) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            file += (i > 0 ? "," : "") + quoted + "\"";
            line += static_cast<std::size_t>(std::count(fields[i].begin(), fields[i].end(), '\n'));
        }
        file += in.ConsumeBool() ? "\r\n" : "\n";
        ++line;
    }
    collector::CsvReader reader(file);
    collector::CsvRecord record;
    std::string error;
    for (std::size_t k = 0; k < records.size(); ++k) {
        require(collector::nextCsvRecord(reader, record, error) == collector::CsvRead::Record,
                "a written record reads as one");
        require(record.fields == records[k], "a written record's fields read back exactly");
        require(record.line == lines[k], "a written record is read on its line");
    }
    require(collector::nextCsvRecord(reader, record, error) == collector::CsvRead::End,
            "nothing is read that was not written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkReading(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider in(data, size);
    checkWritten(in);
    return 0;
}
