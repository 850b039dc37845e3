// Every file the settings name, loaded by one loader for the start and for --check-config, so
// that a check says "configuration OK" only for what a start would take.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "diagnosis/prefix_table.h"
#include "diagnosis/public_resolvers.h"
#include "diagnosis/school_name.h"
#include "ops/options.h"
#include "server/tls_context.h"

namespace collector {

// Why the staff pages cannot start on a PostgreSQL --db without --session-key-file.
inline constexpr const char* kNoSessionKeyFolder =
    "with a PostgreSQL --db the staff pages need --session-key-file: there is no database "
    "folder to keep the session key in";

enum class LoadMode {
    Start,  // the time zone is made the process's; the writer opens the database afterwards
    Check,  // the time zone is only looked up; the database is looked at read-only
};

// What the start hands on to the writer, the pages and the server.
struct Resources {
    TlsContexts tls;
    std::shared_ptr<PrefixTable> prefixes;  // none without --prefix-table
    SchoolAliases aliases;
    PublicResolvers publicResolvers;
};

struct LoadOutcome {
    std::vector<std::string> faults;     // one line each, every one found
    std::vector<std::string> warnings;   // loaded all the same (a certificate to renew soon)
    std::vector<std::string> described;  // what each file holds, for --check-config
};

// Loads and checks, in either mode the same way, the certificate and key, the prefix table,
// the alias and public-resolver lists, the staff password file and session key, the API token
// file and the time zone. Makes no file: a session key or database that is missing must only
// be possible to make. Must run before any thread starts (Start sets TZ).
LoadOutcome loadResources(const Options& options, LoadMode mode, Resources& out);

}  // namespace collector
