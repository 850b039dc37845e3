// A school list's keyset cursor as links and the API carry it: "ID.HEX", the row's group id and
// its sort value's bytes in hex.
#pragma once

#include <string>

#include "admin_queries.h"

namespace collector {

std::string cursorText(const SchoolCursor& cursor);
// false for any text cursorText does not make (then out is left unset).
bool parseCursor(const std::string& text, SchoolCursor& out);

}  // namespace collector
