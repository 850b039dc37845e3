/*
 * Turns a bearer token from standard input into one line on standard output: the token's hash, an
 * optional @account and the token's name. The name and account are checked before the token is
 * read, and the token before it is hashed, so a refusal ends with exit code 1 and no token line.
 * Notes and errors go to standard error, which keeps redirected output to the line alone.
 */
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "api_tokens.h"
#include "commands.h"
#include "staff_accounts.h"
#include "text.h"

namespace collector {

int runHashTokenCommand(int argc, const char* const* argv) {
    CLI::App app(
        "Read a bearer token from standard input and print its line for the api-token-file.",
        "netcheck-collector hash-token");
    std::string name;
    std::string account;
    app.add_option("NAME", name, "What the token is for, e.g. nightly-export")->required();
    app.add_option("--account", account,
                   "The staff account (user add) the token belongs to: it reaches what the "
                   "account may, and stops when the account is disabled or removed");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    // This is a view into name, so name must outlive it. A view need not end in a zero byte, hence
    // the std::string copies made for printf below.
    const std::string_view trimmed = netcheck::trimSpace(name);
    if (!validTokenName(trimmed)) {
        std::fputs("netcheck-collector hash-token: NAME must be printable text\n", stderr);
        return 1;
    }
    if (!account.empty() && !validAccountName(account)) {
        std::fputs("netcheck-collector hash-token: --account is 1 to 64 of a-z 0-9 . _ -\n",
                   stderr);
        return 1;
    }
    // From standard input, never the command line, which other users can read.
    std::string token;
    std::getline(std::cin, token);
    // getline drops only the line feed. Input ending in CRLF would leave a carriage return, and
    // the hash would then be of a different token.
    if (!token.empty() && token.back() == '\r') token.pop_back();
    const std::string problem = tokenProblem(token);
    if (!problem.empty()) {
        std::fprintf(stderr, "netcheck-collector hash-token: %s; nothing written\n",
                     problem.c_str());
        return 1;
    }
    if (account.empty()) {
        std::fputs("netcheck-collector hash-token: no --account: the token belongs to no account "
                   "and reaches everything, as tokens did before accounts\n",
                   stderr);
        std::printf("%s %s\n", tokenHashHex(token).c_str(), std::string(trimmed).c_str());
        return 0;
    }
    // With --account alice and the name nightly-export the line reads: hash, @alice,
    // nightly-export.
    std::printf("%s @%s %s\n", tokenHashHex(token).c_str(), account.c_str(),
                std::string(trimmed).c_str());
    return 0;
}

}  // namespace collector
