// Named staff accounts, kept in the store (both engines; on PostgreSQL every collector reads
// the same rows): a name, a role, a password hash (password_hash.h), whether it is disabled, and
// a version that every change of password, role or state counts up, so that a session opened
// before the change names a version that is no longer the account's and ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql_connection.h"
#include "staff_scope.h"

namespace collector {

enum class StaffRole { Admin, Staff };

const char* roleName(StaffRole role);
std::optional<StaffRole> parseRole(std::string_view text);

// 1 to 64 of a-z 0-9 . _ -, starting with a letter or digit: a name that stands in a URL, a
// CSV cell and a log line as it is.
bool validAccountName(std::string_view name);

struct StaffAccount {
    std::string name;
    StaffRole role = StaffRole::Staff;
    std::string passwordHash;
    bool disabled = false;
    long long version = 1;
    std::int64_t createdAt = 0;
    // The schools a staff account sees (an admin sees all); a row whose scope cannot be read
    // sees none.
    StaffScope scope;
};

// The accounts' and the audit log's tables, made when missing (one transaction).
bool makeStaffTables(SqlConnection& db);

// nullopt: the statement failed; an empty inner value: no such account.
std::optional<std::optional<StaffAccount>> findAccount(SqlConnection& db, std::string_view name);
bool listAccounts(SqlConnection& db, std::vector<StaffAccount>& out);

enum class AccountChange { Done, NoSuchAccount, Exists, Failed };
AccountChange addAccount(SqlConnection& db, const StaffAccount& account);
AccountChange setAccountPassword(SqlConnection& db, std::string_view name, std::string_view hash);
AccountChange setAccountDisabled(SqlConnection& db, std::string_view name, bool disabled);
AccountChange setAccountRole(SqlConnection& db, std::string_view name, StaffRole role);
AccountChange removeAccount(SqlConnection& db, std::string_view name);
AccountChange setAccountScope(SqlConnection& db, std::string_view name, const StaffScope& scope);

// The same password in a stronger hash (a login found it PBKDF2): written only while the row
// still holds the hash that was checked, and without counting the version up, since the
// password and so the sessions are the same.
bool rehashAccount(SqlConnection& db, std::string_view name, std::string_view checkedHash,
                   std::string_view newHash);

// What a request's account must still be: present, enabled and, for a session, of the version
// it was opened under (version < 0: any, as for an API token). Its role when it is.
std::optional<StaffRole> usableRole(const std::optional<StaffAccount>& account, long long version);

}  // namespace collector
