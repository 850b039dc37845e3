// Subcommands of netcheck-collector, named by its first argument; each returns the exit status.
#pragma once

#include <string>

namespace collector {

// export --db FILE [--since DATE] [--after ID] [--format csv|jsonl] [--timezone ZONE]: every
// report (from local day DATE on, after report ID) to standard output, as /admin/export.csv gives it; reads the database
// read-only, a block per read transaction, so it can run beside the service.
int runExportCommand(int argc, const char* const* argv);

// hash-token [--account ACCOUNT] NAME: reads a token from standard input and prints its
// token-file line, which names the account it belongs to.
int runHashTokenCommand(int argc, const char* const* argv);

// user --db DB add|list|passwd|disable|enable|remove [NAME] ...: the named staff accounts in
// the store; a password from standard input or --password-file, never from the command line.
int runUserCommand(int argc, const char* const* argv);

// hash-password [--output FILE [--group GROUP]]: reads a password from standard input and
// prints its password-file line, or writes it to FILE with mode 0640, the caller's as owner and
// GROUP's (default netcheck-collector, the packaged service's) as group.
int runHashPasswordCommand(const std::string& output, const std::string& group);

}  // namespace collector
