/*
 * Turns the operator's address and name rows into a map and looks resolvers up in it. Parsing and
 * lookup both pass an address through parseIP and formatIP, so different spellings of one address
 * meet at the same key. Rows gather in a local list that is moved into out only when the whole
 * text was accepted, so a failed load leaves the caller's list as it was.
 */
#include "public_resolvers.h"

#include "ip_text.h"
#include "simple_csv.h"
#include "text.h"

namespace collector {

using netcheck::formatIP;
using netcheck::parseIP;
using netcheck::readWholeFile;
using netcheck::trimSpace;

bool parsePublicResolvers(std::string_view text, const std::string& path, PublicResolvers& out,
                          std::string& error) {
    PublicResolvers list;
    const bool ok = readSimpleCsv(
        text, path, {"address", "name"},
        [&](std::size_t, const std::vector<std::string>& fields, std::string& why) {
            const auto ip = parseIP(fields[0]);
            if (!ip) {
                why = "not an IP address";
                return false;
            }
            if (fields[1].empty()) {
                why = "the resolver needs a name";
                return false;
            }
            // Plain assignment, so when two rows give the same address the later name wins.
            list.byAddress[formatIP(*ip)] = fields[1];
            return true;
        },
        error);
    if (ok) out = std::move(list);
    return ok;
}

bool loadPublicResolvers(const std::string& path, PublicResolvers& out, std::string& error) {
    std::string text;
    if (!readWholeFile(path.c_str(), text)) {
        error = "cannot read the public resolver list " + path;
        return false;
    }
    return parsePublicResolvers(text, path, out, error);
}

const std::string* publicResolverName(const PublicResolvers& list, std::string_view address) {
    const auto ip = parseIP(trimSpace(address));
    if (!ip) return nullptr;
    const auto it = list.byAddress.find(formatIP(*ip));
    // The pointer leads into the list's own map and must not outlive it.
    return it == list.byAddress.end() ? nullptr : &it->second;
}

}  // namespace collector
