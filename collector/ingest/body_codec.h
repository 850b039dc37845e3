// The stored form of a report's raw body: compressed with a preset dictionary of what every
// report holds (its keys, the routing table's headings, the carriers' labels), which shrinks a
// report of a kilobyte or two to about a fifth. The first byte names the form, so a later
// codec or dictionary can sit beside this one (rows written in an earlier form stay readable);
// the bytes come back exactly as they were sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace collector {

// The stored bytes for raw; empty only when the compressor fails (out of memory).
std::string packBody(std::string_view raw);

// raw back from the stored bytes; false when they are not a body this code packed, or when it
// would be longer than maxBytes.
bool unpackBody(std::string_view stored, std::string& raw, std::size_t maxBytes);

}  // namespace collector
