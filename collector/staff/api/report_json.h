// Reports and summaries as JSON for the export and the API (nlohmann-json, members in a fixed
// order). Times are ISO 8601 with the collector's offset; text that is not UTF-8 is written with
// U+FFFD in place of its bad bytes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "admin_queries.h"

namespace collector {

using Json = nlohmann::ordered_json;

// The members of kExportColumns.
Json reportJson(const ReportRow& row);

// A stored UTC time as ISO 8601 with the offset; an empty one as null.
Json timeJson(const std::string& storedUtc);

// Compact, invalid UTF-8 replaced rather than thrown on.
std::string jsonText(const Json& value);

}  // namespace collector
