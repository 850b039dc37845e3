/*
 * Manages staff accounts from the command line: one parse fills a shared UserArgs, the name is
 * checked, the database is opened and its tables are made, and then the one subcommand given is
 * run. Commands that change an account pass the outcome to report, which turns it into an exit
 * code and writes an audit entry for a change that was made. New passwords are read and checked
 * before they are hashed, and only the hash is handed to the store. Listing changes no account and
 * leaves no audit entry.
 */
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "admin_auth.h"
#include "audit_log.h"
#include "commands.h"
#include "password_hash.h"
#include "report_writer.h"
#include "secret_file.h"
#include "sql_connection.h"
#include "staff_accounts.h"

namespace collector {

namespace {

// Returns the exit code 1, so that a caller can print the reason and leave in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "netcheck-collector user: %s\n", message.c_str());
    return 1;
}

// The parser writes into these fields through references taken when the options are declared, so
// the object must stay in place until parsing is over. All subcommands share it, and a field whose
// option was not given keeps the default set here.
struct UserArgs {
    std::string db;
    std::string name;
    std::string role = "staff";
    std::string passwordFile;
    unsigned memoryKiB = Argon2Cost{}.memoryKiB;
    std::vector<std::string> schools;
    std::vector<std::string> blocks;
    bool all = false;
};

// The password from --password-file (a file only its owner may read, as for every secret the
// collector reads) or the first line of standard input; never from the command line.
bool readPassword(const UserArgs& args, std::string& password, std::string& error) {
    if (!args.passwordFile.empty()) {
        FileStamp stamp;
        if (!readSecretFile(args.passwordFile, "password file", 4096, true, password, stamp,
                            error))
            return false;
        // Only the first line counts: "secret\nnote" gives "secret". Without a line feed find
        // returns npos, and substr then keeps the whole text.
        password = password.substr(0, password.find('\n'));
    } else {
        std::getline(std::cin, password);
    }
    // Runs for both sources, since a file with CRLF line ends leaves the same stray carriage
    // return as piped input. It comes before the empty check, so a line holding nothing but the
    // carriage return counts as no password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        error = "no password given (on standard input or in --password-file)";
        return false;
    }
    const std::string problem = passwordProblem(password);
    if (!problem.empty()) {
        error = problem + "; nothing changed";
        return false;
    }
    return true;
}

// Who made a change, for the audit log: the local account that ran the command.
std::string operatorName() {
    // The entry points to storage the library reuses, so the name is copied into the string at
    // once. A user id without a passwd entry is written as its number, e.g. "cli:1000".
    const passwd* entry = getpwuid(geteuid());
    return std::string("cli:") + (entry != nullptr ? entry->pw_name : std::to_string(geteuid()));
}

// The change is made while the caller's arguments are evaluated, so it has already happened or
// failed when this body starts. Only Done is audited; the other outcomes print a reason and return
// 1.
int report(AccountChange change, SqlConnection& db, const std::string& name,
           const std::string& action, const std::string& detail) {
    switch (change) {
        case AccountChange::Done:
            // The detail follows the name after one space, e.g. "alice role staff"; an empty
            // detail adds no trailing space.
            recordAudit(db, {utcTimestamp(), operatorName(),
                             "local", action, name + (detail.empty() ? "" : " " + detail), 1, 0});
            return 0;
        case AccountChange::NoSuchAccount:
            return fail("there is no account " + name);
        case AccountChange::Exists:
            return fail("there is already an account " + name);
        case AccountChange::Failed:
            break;
    }
    // Reached for Failed. The reason is read from the connection, so no other statement may run on
    // db between the failed change and this line.
    return fail("cannot change the accounts: " + db.error);
}

// The role is parsed before the password is read, so a mistyped role is refused without waiting
// for input. Nothing is stored until the password has passed its checks and has been hashed.
int addUser(SqlConnection& db, const UserArgs& args) {
    const std::optional<StaffRole> role = parseRole(args.role);
    if (!role) return fail("--role is admin or staff");
    std::string password, error;
    if (!readPassword(args, password, error)) return fail(error);
    StaffAccount account;
    account.name = args.name;
    account.role = *role;
    // Only the memory cost comes from the command line. The other two values are the ones
    // passwdUser uses; change them in both places, or the cost of a hash will depend on which
    // command made it.
    account.passwordHash = hashArgon2(password, {args.memoryKiB, 2, 1});
    account.createdAt = static_cast<std::int64_t>(std::time(nullptr));
    // An empty string is how hashing reports failure. It has to stop here, before addAccount, or
    // an account would be stored with no usable hash.
    if (account.passwordHash.empty()) return fail("cannot hash the password");
    return report(addAccount(db, account), db, args.name, "account-add",
                  std::string("role ") + roleName(*role));
}

// The account is not looked up beforehand, so an unknown name is reported only after the password
// has been read and hashed.
int passwdUser(SqlConnection& db, const UserArgs& args) {
    std::string password, error;
    if (!readPassword(args, password, error)) return fail(error);
    const std::string hash = hashArgon2(password, {args.memoryKiB, 2, 1});
    if (hash.empty()) return fail("cannot hash the password");
    return report(setAccountPassword(db, args.name, hash), db, args.name, "account-passwd", "");
}

// The scope from exactly one of --schools, --exit-blocks and --all.
int scopeUser(SqlConnection& db, const UserArgs& args) {
    StaffScope scope;
    // Each list counts once however many items it holds, and the flag adds 0 or 1. "--schools a,b"
    // gives 1 and passes; adding --all gives 2, and no option at all gives 0, both refused.
    const int given = (args.schools.empty() ? 0 : 1) + (args.blocks.empty() ? 0 : 1) + args.all;
    if (given != 1) return fail("give one of --schools, --exit-blocks and --all");
    if (args.schools.size() > kMaxScopeItems || args.blocks.size() > kMaxScopeItems)
        return fail("at most " + std::to_string(kMaxScopeItems) + " schools or blocks");
    if (!args.schools.empty()) {
        scope.kind = StaffScope::Kind::Schools;
        for (const std::string& school : args.schools) {
            // One bad name refuses the whole command. The scope is stored only after the loop, so
            // the good names before it do not take effect on their own.
            if (school.empty() || school.find('\n') != std::string::npos)
                return fail("a school's name is one line of text");
            scope.schools.push_back(school);
        }
    } else if (!args.blocks.empty()) {
        // A school's exit addresses are what its reports say, and anyone may post a report
        // naming any school from any address: a block would let a report decide whose data an
        // account sees. Refused until a block can narrow the reports themselves.
        return fail("--exit-blocks is not offered: a school's exit addresses come from reports "
                    "anyone may post, so they cannot decide what an account sees; give --schools");
    }
    // For --all neither branch above has run, so the scope stored is a default-constructed
    // StaffScope: changing that type's default changes what --all grants.
    return report(setAccountScope(db, args.name, scope), db, args.name, "account-scope",
                  describeScope(scope));
}

int listUsers(SqlConnection& db) {
    std::vector<StaffAccount> accounts;
    if (!listAccounts(db, accounts)) return fail("cannot read the accounts: " + db.error);
    std::printf("%-24s %-6s %-9s %-9s %s\n", "NAME", "ROLE", "STATE", "PASSWORD", "SCOPE");
    for (const StaffAccount& a : accounts) {
        // Only the kind of hash is shown, not the hash itself. A stored value that is neither of
        // the two known kinds is listed as unusable.
        const StoredHashKind kind = storedHashKind(a.passwordHash);
        // The widths are minimums: a name longer than 24 characters is printed whole and pushes
        // its row to the right. An admin's scope reads "all" whatever scope is stored. The
        // temporary string from describeScope lives until printf returns, so its c_str() is valid
        // here.
        std::printf("%-24s %-6s %-9s %-9s %s\n", a.name.c_str(), roleName(a.role),
                    a.disabled ? "disabled" : "enabled",
                    kind == StoredHashKind::Argon2id ? "argon2id"
                    : kind == StoredHashKind::Pbkdf2 ? "pbkdf2"
                                                      : "unusable",
                    a.role == StaffRole::Admin ? "all" : describeScope(a.scope).c_str());
    }
    return 0;
}

// A name given to a command that takes one, checked before the database is opened.
CLI::App* withName(CLI::App* command, UserArgs& args) {
    // Every subcommand with a NAME writes to the same field, which works because one run accepts a
    // single subcommand.
    command->add_option("NAME", args.name, "The account's name: a-z 0-9 . _ -")->required();
    return command;
}

}  // namespace

int runUserCommand(int argc, const char* const* argv) {
    CLI::App app("Manage the named staff accounts in the store.", "netcheck-collector user");
    UserArgs args;
    // This option and the memory option belong to the program rather than to a subcommand, so they
    // are written before the subcommand's name.
    app.add_option("--db", args.db, "The collector's SQLite database, or its PostgreSQL URI")
        ->required();
    app.add_option("--password-hash-memory", args.memoryKiB,
                   "KiB of memory the Argon2id hash takes (OWASP: 19456)")
        ->check(CLI::Range(kMinArgon2MemoryKiB, kMaxArgon2MemoryKiB))
        ->capture_default_str();
    CLI::App* add = withName(app.add_subcommand("add", "Add an account (password on stdin)"), args);
    add->add_option("--role", args.role, "admin or staff")->capture_default_str();
    add->add_option("--password-file", args.passwordFile, "Read the password from FILE");
    CLI::App* passwd =
        withName(app.add_subcommand("passwd", "Set an account's password; ends its sessions"), args);
    passwd->add_option("--password-file", args.passwordFile, "Read the password from FILE");
    CLI::App* list = app.add_subcommand("list", "List the accounts");
    CLI::App* disable = withName(
        app.add_subcommand("disable", "Disable an account: its sessions and tokens stop"), args);
    CLI::App* enable = withName(app.add_subcommand("enable", "Enable an account again"), args);
    // The pointer is not kept, because remove is the case left over when none of the tests at the
    // end matches.
    withName(app.add_subcommand("remove", "Remove an account"), args);
    CLI::App* scope = withName(
        app.add_subcommand("scope", "Set the schools a staff account sees (admins see all)"), args);
    // The delimiter splits one argument into several names: "a,b" becomes two entries.
    scope->add_option("--schools", args.schools, "These schools (names as sent, or group keys)")
        ->delimiter(',');
    scope->add_option("--exit-blocks", args.blocks,
                      "Refused: exit addresses come from reports anyone may post")
        ->delimiter(',');
    scope->add_flag("--all", args.all, "Every school");
    // Exactly one subcommand must be given. The dispatch below relies on this when it takes the
    // last case without a test.
    app.require_subcommand(1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    // list takes no NAME, so its empty name must not be put to this check.
    if (!list->parsed() && !validAccountName(args.name))
        return fail("NAME is 1 to 64 of a-z 0-9 . _ - (starting with a letter or digit)");
    std::string error;
    // Opened for writing even for list, since the tables are made before any subcommand runs.
    const SqlConnectionPtr db = openSqlConnection(args.db, SqlAccess::ReadWrite, error);
    // With no connection there is no db->error to read, so the reason comes back through the
    // separate string.
    if (db == nullptr) return fail(error);
    if (!makeStaffTables(*db)) return fail("cannot make the accounts' tables: " + db->error);
    if (add->parsed()) return addUser(*db, args);
    if (passwd->parsed()) return passwdUser(*db, args);
    if (list->parsed()) return listUsers(*db);
    if (scope->parsed()) return scopeUser(*db, args);
    if (disable->parsed())
        return report(setAccountDisabled(*db, args.name, true), *db, args.name, "account-disable",
                      "");
    if (enable->parsed())
        return report(setAccountDisabled(*db, args.name, false), *db, args.name, "account-enable",
                      "");
    // Only remove can get here. A new subcommand needs its own test above this line; without one,
    // running it would delete the named account.
    return report(removeAccount(*db, args.name), *db, args.name, "account-remove", "");
}

}  // namespace collector
