// Well-known public resolvers. A report whose first name server is one of these says that the
// student set it by hand, so the advice is about the student's own settings, not the campus
// resolver. The list is a file the operator can edit (address,name).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace collector {

struct PublicResolvers {
    std::unordered_map<std::string, std::string> byAddress;  // canonical address text to name
};

// CSV "address,name" (a header row optional, # comments and blank lines skipped); every address
// must parse.
bool parsePublicResolvers(std::string_view text, const std::string& path, PublicResolvers& out,
                          std::string& error);
bool loadPublicResolvers(const std::string& path, PublicResolvers& out, std::string& error);

// The resolver's name when the address (in any valid form) is on the list; else null.
const std::string* publicResolverName(const PublicResolvers& list, std::string_view address);

}  // namespace collector
