// The scripts' API reads its parameters strictly: a value it cannot use is answered 400 naming
// the parameter, never replaced by a default, so that a script's mistake (limit=abc, a typo in
// sort) does not come back as a shorter or differently ordered list that looks right.
#pragma once

#include <map>
#include <string>

#include "admin_queries.h"

namespace collector {

using ApiQuery = std::map<std::string, std::string>;

// name as a whole decimal number from min to max; absent, out stays as it is. False (with
// error) for anything else, an empty value included.
bool countParam(const ApiQuery& query, const char* name, long long min, long long max,
                long long& out, std::string& error);

// sort (one of kSchoolSortKeys) and dir (asc or desc), each optional.
bool sortParam(const ApiQuery& query, SchoolSort& out, std::string& error);

// address: an IP address as an agent writes a name server (IPv6 with a %zone allowed).
bool addressParam(const ApiQuery& query, std::string& out, std::string& error);

}  // namespace collector
