// What the stored verdicts and groups record of the operator's files they were made with.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// SHA-256 of the bytes, as lower-case hex.
std::string sha256Hex(std::string_view data);

}  // namespace collector
