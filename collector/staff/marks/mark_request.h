// A mark as a page's form posts it (POST /admin/mark), parsed and bounded, and its write with
// its audit entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "resolver_marks.h"
#include "sql_connection.h"

namespace collector {

struct MarkRequest {
    ResolverMark mark;  // school, resolver, state and note as asked; account and time unset
    std::string token;  // the form token (admin_auth.h)
    std::string back;   // the staff page to return to (return_path.h)
};

// nullopt with why (a sentence for the page) when a field is missing, too long or not one of
// the states, or the note is refused (cleanNote).
std::optional<MarkRequest> parseMarkRequest(std::string_view body, std::string& why);

// Appends the mark and its audit entry (account, time, client) in one transaction: nullopt when
// the store failed, false when the school has no reports from that resolver (nothing written).
std::optional<bool> storeAuditedMark(SqlConnection& db, const ResolverMark& mark,
                                     const std::string& client);

}  // namespace collector
