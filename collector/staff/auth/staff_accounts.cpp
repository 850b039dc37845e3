/*
 * Turns each operation on a named account into a SQL statement, and rows back into StaffAccount.
 * Both lookups select the same column list, in the order accountOf reads it. Changes to an
 * existing row return its name, so an empty result means there was no such account, without a
 * second query. A change of password, state, role or scope raises the version in the same
 * statement, and usableRole compares that with the version a session was opened under.
 */
#include "staff_accounts.h"

#include <ctime>

namespace collector {

namespace {

// The column numbers are positions in kColumns, so the two must change together. A role that
// cannot be read becomes Staff, the lesser one.
StaffAccount accountOf(const SqlRows& rows, std::size_t row) {
    StaffAccount a;
    a.name = sqlRowText(rows, row, 0);
    a.role = parseRole(sqlRowText(rows, row, 1)).value_or(StaffRole::Staff);
    a.passwordHash = sqlRowText(rows, row, 2);
    a.disabled = sqlRowInt(rows, row, 3) != 0;
    a.version = sqlRowInt(rows, row, 4);
    a.createdAt = sqlRowInt(rows, row, 5);
    const std::optional<StaffScope> scope = parseScope(sqlRowText(rows, row, 6));
    // A default StaffScope is All, so the fallback names its kind: a list of no schools holds no
    // group, where a default would open every school.
    a.scope = scope.value_or(StaffScope{StaffScope::Kind::Schools, {}, {}, {}});
    return a;
}

constexpr const char* kColumns =
    "name, role, password_hash, disabled, version, created_at, scope";

// An UPDATE of one account's row, RETURNING its name: no row, no such account.
AccountChange updateOne(SqlConnection& db, const std::string& sql,
                        std::initializer_list<SqlParam> params) {
    SqlRows rows;
    if (!sqlRun(db, sql, params, &rows)) return AccountChange::Failed;
    return rows.rows.empty() ? AccountChange::NoSuchAccount : AccountChange::Done;
}

}  // namespace

const char* roleName(StaffRole role) {
    return role == StaffRole::Admin ? "admin" : "staff";
}

std::optional<StaffRole> parseRole(std::string_view text) {
    if (text == "admin") return StaffRole::Admin;
    if (text == "staff") return StaffRole::Staff;
    return std::nullopt;
}

// Ranges are spelled out so that the locale plays no part. "a.b" and "7-x" pass; ".a" fails on its
// first character and "Ann" on its capital, so no two names differ by case alone.
bool validAccountName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
    }
    return true;
}

bool makeStaffTables(SqlConnection& db) {
    return sqlTransaction(db, [&] { return sqlScript(db, db.dialect().staffTables); });
}

std::optional<std::optional<StaffAccount>> findAccount(SqlConnection& db, std::string_view name) {
    static const std::string sql =
        std::string("SELECT ") + kColumns + " FROM staff_accounts WHERE name = ?1";
    SqlRows rows;
    if (!sqlRun(db, sql, {sqlText(name)}, &rows)) return std::nullopt;
    if (rows.rows.empty()) return std::optional<StaffAccount>{};
    return std::optional<StaffAccount>{accountOf(rows, 0)};
}

bool listAccounts(SqlConnection& db, std::vector<StaffAccount>& out) {
    static const std::string sql = std::string("SELECT ") + kColumns +
                                   " FROM staff_accounts ORDER BY name" + db.dialect().bytewise;
    SqlRows rows;
    if (!sqlRun(db, sql, {}, &rows)) return false;
    // Cleared once the query has succeeded: after a failure the caller's list is as it was.
    out.clear();
    for (std::size_t i = 0; i < rows.rows.size(); ++i) out.push_back(accountOf(rows, i));
    return true;
}

// The row starts enabled at version 1 whatever account says, and account.scope is not written: a
// limited account needs setAccountScope as well. A name already taken inserts nothing and returns
// no row, which is how Exists is told, even when two calls add the same name at once.
AccountChange addAccount(SqlConnection& db, const StaffAccount& account) {
    SqlRows rows;
    if (!sqlRun(db,
                "INSERT INTO staff_accounts (name, role, password_hash, disabled, version,"
                " created_at) VALUES (?1, ?2, ?3, 0, 1, ?4) ON CONFLICT (name) DO NOTHING"
                " RETURNING name",
                {sqlText(account.name), sqlText(roleName(account.role)),
                 sqlText(account.passwordHash), sqlInt(account.createdAt)},
                &rows))
        return AccountChange::Failed;
    return rows.rows.empty() ? AccountChange::Exists : AccountChange::Done;
}

// The database does the counting, so two changes at once both count. A session opened at version 3
// finds 4 after this, and usableRole turns it away.
AccountChange setAccountPassword(SqlConnection& db, std::string_view name, std::string_view hash) {
    return updateOne(db,
                     "UPDATE staff_accounts SET password_hash = ?2, version = version + 1"
                     " WHERE name = ?1 RETURNING name",
                     {sqlText(name), sqlText(hash)});
}

// Enabling counts up too: a session of version 5 stays ended after a disable (6) and an enable
// (7).
AccountChange setAccountDisabled(SqlConnection& db, std::string_view name, bool disabled) {
    return updateOne(db,
                     "UPDATE staff_accounts SET disabled = ?2, version = version + 1"
                     " WHERE name = ?1 RETURNING name",
                     {sqlText(name), sqlInt(disabled ? 1 : 0)});
}

AccountChange setAccountRole(SqlConnection& db, std::string_view name, StaffRole role) {
    return updateOne(db,
                     "UPDATE staff_accounts SET role = ?2, version = version + 1"
                     " WHERE name = ?1 RETURNING name",
                     {sqlText(name), sqlText(roleName(role))});
}

AccountChange setAccountScope(SqlConnection& db, std::string_view name, const StaffScope& scope) {
    const std::string text = scopeText(scope);
    return updateOne(db,
                     "UPDATE staff_accounts SET scope = ?2, version = version + 1"
                     " WHERE name = ?1 RETURNING name",
                     {sqlText(name), sqlText(text)});
}

// No session needs a version change here: with the row gone, usableRole gets no account and gives
// no role.
AccountChange removeAccount(SqlConnection& db, std::string_view name) {
    return updateOne(db, "DELETE FROM staff_accounts WHERE name = ?1 RETURNING name",
                     {sqlText(name)});
}

// If the password was changed after the check, the row no longer holds checkedHash and the newer
// hash stays. That still returns true, which says that the statement ran, not that a row was
// rewritten.
bool rehashAccount(SqlConnection& db, std::string_view name, std::string_view checkedHash,
                   std::string_view newHash) {
    return sqlRun(db,
                  "UPDATE staff_accounts SET password_hash = ?3 WHERE name = ?1"
                  " AND password_hash = ?2",
                  {sqlText(name), sqlText(checkedHash), sqlText(newHash)});
}

std::optional<StaffRole> usableRole(const std::optional<StaffAccount>& account, long long version) {
    if (!account || account->disabled || (version >= 0 && account->version != version))
        return std::nullopt;
    return account->role;
}

}  // namespace collector
