// A resolver's mark on the pages: the current one with who set it and when, and the small form
// that sets 处理中 or 已修复 with a note, or clears it (POST /admin/mark, admin_routes.cpp).
#pragma once

#include <string_view>
#include <vector>

#include "admin_pages.h"
#include "html.h"
#include "resolver_marks.h"

namespace collector {

// The mark alone (empty when there is none): its label, note, account and time.
Html markSummary(const ResolverMark* mark);

// A school's marked resolvers, at most `most` of them (then how many more), each with its mark;
// empty when there are none.
Html markList(const std::vector<ResolverMark>& marks, std::size_t most);

// The mark and, when the page has a form token, the form for school's resolver.
Html markCell(const ResolverMark* mark, std::string_view school, std::string_view resolver,
              const PageContext& context);

}  // namespace collector
