// The pages of a staff account limited to some schools (staff_scope.h).
#pragma once

#include <optional>
#include <set>
#include <string>

#include "admin_pages.h"
#include "staff_scope.h"

namespace collector {

// Whether a scoped account may ask for path at all.
bool scopedPath(const std::string& path);

// The 403 of a page out of the account's scope, the same for a record that does not exist.
HttpResponse outOfScope();

// For an account that sees the schools of keys: the refusal of path and query, or nullopt when
// the page may be rendered (under the scope, which its filter holds), the school or report it
// names being one of the account's.
std::optional<HttpResponse> scopedReply(SqlConnection& db, const std::string& path,
                                        const Query& query, const std::set<std::string>& keys);

}  // namespace collector
