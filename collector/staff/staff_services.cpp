/*
 * Starts and stops the threads behind the staff pages and the API, as the settings ask. The pages
 * need a password file or named accounts, the API a token file; the readers and the audit trail
 * serve both.
 */
#include "staff_services.h"

namespace collector {

namespace {
// One indexed row each: two threads keep up with the page readers.
constexpr unsigned kAccountReadThreads = 2;
}  // namespace

// The password, session key and token files are loaded before the first thread starts, so a false
// return leaves no thread running.
bool startStaffServices(StaffServices& services, const StaffSettings& settings,
                        std::string& error) {
    services.pages = !settings.passwordFile.empty() || settings.accounts;
    services.api = !settings.tokenFile.empty();
    if (!settings.passwordFile.empty() &&
        !loadPasswordFile(services.sessions, settings.passwordFile, error))
        return false;
    if (services.pages && !loadSessionKey(settings.sessionKeyFile, services.sessionKey, error))
        return false;
    if (services.api && !loadTokenFile(services.tokens, settings.tokenFile, error)) return false;
    if (!services.pages && !services.api) return true;
    services.flagRule = settings.flagRule;
    services.publicResolvers = settings.publicResolvers;
    services.hashCost = settings.hashCost;
    // Set before the threads start, as they read it for each job.
    services.reads.timeLimit = settings.pageTimeLimit;
    startReadPool(services.reads, settings.readPath.empty() ? settings.dbPath : settings.readPath,
                  settings.readThreads);
    // With no separate read path this pool gets no threads, and accountReads then falls back to
    // the page readers.
    if (!settings.readPath.empty() && settings.readPath != settings.dbPath) {
        services.accounts.timeLimit = settings.pageTimeLimit;
        startReadPool(services.accounts, settings.dbPath, kAccountReadThreads);
    }
    if (services.pages) startHashPool(services.hashes, settings.hashThreads, settings.hashQueue);
    // The audit trail is given the primary, never the read path.
    startAuditTrail(services.audit, settings.dbPath, settings.auditRetentionDays);
    if (sqlServerSource(settings.dbPath)) startStaffStore(services.staff, settings.dbPath);
    return true;
}

void stopStaffServices(StaffServices& services) {
    stopHashPool(services.hashes);
    stopStaffStore(services.staff);
    // An account check hands its request on to the page readers: stopped before them.
    stopReadPool(services.accounts);
    stopReadPool(services.reads);
    stopAuditTrail(services.audit);
}

}  // namespace collector
