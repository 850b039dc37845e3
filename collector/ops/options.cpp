/*
 * Turns the command line and an optional settings file into a filled Options, or into text naming
 * the faults found. Parsing happens in two stages: CLI11 only collects each setting as raw text,
 * then the code converts those texts row by row against the settings table and adds faults to one
 * list instead of stopping at the first. Checks across settings run last, on the converted values.
 * Subcommands that read their own arguments leave before the second stage, so the service's
 * required settings don't apply to them.
 */
#include "options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "settings_table.h"
#include "sql_connection.h"
#include "text.h"

namespace collector {

// The first path this process can read wins; a file that exists but is unreadable is passed over
// like a missing one.
std::string installedPublicResolvers() {
    // The build's own data folder, then the Debian package's (which installs under /usr whatever
    // prefix the build was configured with).
    for (const char* path : {NETCHECK_DATADIR "/netcheck-collector/public-resolvers.csv",
                             "/usr/share/netcheck-collector/public-resolvers.csv"}) {
        if (access(path, R_OK) == 0) return path;
    }
    return "";
}

namespace {

// The pointers belong to the CLI::App that created them and are valid only while it lives.
struct Subcommands {
    CLI::App* checkConfig = nullptr;
    CLI::App* hashPassword = nullptr;
    CLI::App* exportReports = nullptr;
    CLI::App* hashToken = nullptr;
    CLI::App* user = nullptr;
};

// The settings' text as given, each checked after the parse so that one run names every bad
// value, not only the first.
struct Given {
    // Both vectors get their full size here and must not grow later: CLI11 keeps a reference to
    // each text element, which a reallocation would leave dangling. Index i means the same setting
    // here and in settingsTable().
    std::vector<std::string> texts = std::vector<std::string>(settingsTable().size());
    std::vector<CLI::Option*> options = std::vector<CLI::Option*>(settingsTable().size());
};

// A required setting is marked only in its help text, not to CLI11, which would throw during the
// parse; readSettings reports it instead. Likewise default_str only feeds --help, and readSettings
// applies the default.
void addSettings(CLI::App& app, Given& given) {
    const std::vector<Setting>& table = settingsTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Setting& s = table[i];
        given.options[i] =
            app.add_option(std::string("--") + s.name, given.texts[i],
                           std::string(s.help) + (s.required ? "; required" : ""))
                ->type_name(s.valueName)
                ->default_str(s.defaultText)
                ->group(s.part);
    }
}

// Unlike the settings, the options of hash-password are bound straight to out, so the parse itself
// writes them and out must outlive it.
Subcommands addSubcommands(CLI::App& app, Options& out) {
    Subcommands subs;
    // Takes the service's settings, before or after its name.
    subs.checkConfig = app.add_subcommand(
        "check-config",
        "Check every setting and the files they name, print each fault, exit 1 on any "
        "(also --check-config)");
    subs.checkConfig->fallthrough()->allow_extras();
    subs.hashPassword = app.add_subcommand(
        "hash-password",
        "Read a password from standard input, write the line for --admin-password-file (also "
        "--hash-password)");
    subs.hashPassword
        ->add_option("--output", out.passwordOutput,
                                  "Write it to FILE (replaced whole) with mode 0640, owned by "
                                  "the caller and by --group, rather than to standard output")
        ->type_name("FILE");
    subs.hashPassword
        ->add_option("--group", out.passwordGroup, "The group that may read --output's FILE")
        ->type_name("GROUP")
        ->default_str("netcheck-collector");
    // These read their own arguments (export --help, hash-token --help, user --help).
    subs.exportReports = app.add_subcommand(
        "export", "Write every stored report to standard output, as /admin/export.csv gives it");
    subs.hashToken = app.add_subcommand(
        "hash-token", "Read a bearer token from standard input, print its --api-token-file line");
    subs.user = app.add_subcommand(
        "user", "Add, list, change, disable or remove the named staff accounts in the store");
    // prefix_command stops the parsing at the subcommand's name and keeps what follows as it
    // stands. Removing the help flag lets "export --help" reach the export command rather than
    // print this parser's help.
    for (CLI::App* own : {subs.exportReports, subs.hashToken, subs.user})
        own->prefix_command()->allow_extras()->set_help_flag();
    // None means serve; a second subcommand is a parse error, so commandOf can test them in any
    // order.
    app.require_subcommand(0, 1);
    return subs;
}

// The spellings from before the subcommands: --check-config and --hash-password.
std::vector<std::string> withSubcommandNames(int argc, const char* const* argv) {
    std::vector<std::string> args(argv, argv + argc);
    for (std::size_t i = 1; i < args.size(); ++i) {
        // Dropping the two dashes gives the subcommand's name: "--check-config" becomes
        // "check-config". Only whole arguments match, and the program's name at index 0 is
        // skipped.
        if (args[i] == "--check-config" || args[i] == "--hash-password") args[i].erase(0, 2);
    }
    return args;
}

Command commandOf(const Subcommands& subs) {
    if (subs.checkConfig->parsed()) return Command::CheckConfig;
    if (subs.hashPassword->parsed()) return Command::HashPassword;
    if (subs.exportReports->parsed()) return Command::Export;
    if (subs.hashToken->parsed()) return Command::HashToken;
    if (subs.user->parsed()) return Command::User;
    return Command::Serve;
}

void readSettings(const Given& given, Options& out, Faults& faults) {
    const std::vector<Setting>& table = settingsTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Setting& s = table[i];
        // An option's count tells "given as empty" from "not given", which the text alone cannot.
        std::string text = given.options[i]->count() > 0 ? given.texts[i] : s.defaultText;
        // A number given as "" keeps its default.
        if (text.empty() && s.kind != Kind::Text) text = s.defaultText;
        if (s.required && text.empty()) {
            faults.add(std::string("--") + s.name + " is required");
            continue;
        }
        // Still empty here means no value and no default, so the field keeps its initial value. A
        // text setting explicitly given as "" goes on, leaving readSetting to accept or refuse the
        // empty value.
        if (text.empty() && (s.kind != Kind::Text || given.options[i]->count() == 0)) continue;
        Value value;
        // A refused value is not stored, so checkTogether then sees the field's initial value,
        // such as "none" for dbPooler.
        if (readSetting(s, text, value, faults)) s.store(out, value);
    }
}

// Text that does not parse as an address counts as not loopback, so the stricter rule for metrics
// applies to it.
bool loopbackHost(const std::string& host) {
    const auto ip = netcheck::parseIP(host);
    return ip && netcheck::isLoopback(*ip);
}

// What no one setting can say alone.
void checkTogether(const Options& out, Faults& faults) {
    // Both sides must be database servers: a server as --db-read beside a file as --db is refused
    // too.
    if (!out.dbRead.empty() && !(sqlServerSource(out.dbRead) && sqlServerSource(out.dbFile)))
        faults.add("--db-read names a PostgreSQL replica of a PostgreSQL --db");
    if (out.dbPooler != "none" && out.dbPooler != "transaction")
        faults.add("--db-pooler must be none or transaction, not \"" +
                   netcheck::toValidUTF8(out.dbPooler) + "\"");
    else if (out.dbPooler == "transaction" && !sqlServerSource(out.dbFile))
        faults.add("--db-pooler transaction needs a PostgreSQL --db");
    // Metrics are plain HTTP without a login: on an address others can reach, only the named
    // clients may connect.
    if (out.metricsEnabled && out.metricsAllow.empty() && !loopbackHost(out.metricsListen.host)) {
        faults.add("--metrics-listen " + out.metricsListen.host +
                   " is not a loopback address: name the clients allowed to scrape it with "
                   "--metrics-allow CIDR[,CIDR...]");
    }
}

// Unknown arguments are looked for before missing settings; a name from the file comes
// without its dashes.
void addUnknown(const CLI::App& app, Faults& faults) {
    // The true also collects what subcommands left over, such as a mistyped option after
    // check-config. Emptiness is tested first because front() needs a character.
    for (const std::string& extra : app.remaining(true)) {
        faults.add(extra.empty() || extra.front() == '-'
                       ? "unknown argument \"" + netcheck::toValidUTF8(extra) + "\""
                       : "unknown setting or argument \"" + netcheck::toValidUTF8(extra) + "\"");
    }
}

// Faults are joined by newlines with none at the end, so "a" and "b" give "a\nb". Without faults,
// error is left untouched.
ParseOutcome outcomeOf(const Faults& faults, std::string& error) {
    if (faults.lines.empty()) return ParseOutcome::Run;
    error.clear();
    for (const std::string& line : faults.lines) error += (error.empty() ? "" : "\n") + line;
    return ParseOutcome::Error;
}

}  // namespace

ParseOutcome parseOptions(int argc, const char* const* argv, Options& out, std::string& error) {
    CLI::App app("HTTPS collection service for netcheck reports.", "netcheck-collector");
    app.set_version_flag("--version", std::string("netcheck-collector ") + NETCHECK_VERSION);
    app.set_config("--config", "", "Read settings from FILE: one \"name = value\" line each");
    app.get_formatter()->column_width(34);
    // Extras are allowed, so that unknown arguments are named before missing settings (which
    // CLI11 would check the other way round); an unknown name in the file is named likewise.
    app.allow_extras();
    app.allow_config_extras(CLI::config_extras_mode::capture);
    Given given;
    addSettings(app, given);
    const Subcommands subs = addSubcommands(app, out);
    const std::vector<std::string> args = withSubcommandNames(argc, argv);
    // These point into the strings of args, which must stay unchanged until the parse is over.
    std::vector<const char*> pointers;
    for (const std::string& arg : args) pointers.push_back(arg.c_str());
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::CallForHelp&) {
        // The help and version exceptions derive from ParseError, so their handlers must come
        // before the general one; otherwise --help would end as an error.
        std::fputs(app.help().c_str(), stdout);
        return ParseOutcome::Done;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return ParseOutcome::Done;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return ParseOutcome::Error;
    }
    out.command = commandOf(subs);
    if (out.command == Command::Export || out.command == Command::HashToken ||
        out.command == Command::User) {
        const CLI::App& own = *(out.command == Command::Export      ? subs.exportReports
                                : out.command == Command::HashToken ? subs.hashToken
                                                                    : subs.user);
        // The name stands first, where a command expects argv[0]: "export --x 1" gives {"export",
        // "--x", "1"}.
        out.commandArgs = {own.get_name()};
        for (const std::string& arg : own.remaining()) out.commandArgs.push_back(arg);
        return ParseOutcome::Run;
    }
    Faults faults;
    addUnknown(app, faults);
    // Hashing a password needs no service settings, so only unknown arguments count against it.
    if (out.command == Command::HashPassword) return outcomeOf(faults, error);
    readSettings(given, out, faults);
    checkTogether(out, faults);
    return outcomeOf(faults, error);
}

std::string sessionKeyPath(const Options& options) {
    if (!options.sessionKeyFile.empty()) return options.sessionKeyFile;
    // A database server's address names no folder to keep the key in.
    if (sqlServerSource(options.dbFile)) return "";
    const std::size_t slash = options.dbFile.rfind('/');
    // The slash is kept: "data/reports.db" gives "data/admin-session.key". A bare file name gives
    // a path relative to the working directory, as the database's own is.
    return slash == std::string::npos ? "admin-session.key"
                                      : options.dbFile.substr(0, slash + 1) + "admin-session.key";
}

}  // namespace collector
