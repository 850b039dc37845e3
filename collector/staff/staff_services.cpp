#include "staff_services.h"

namespace collector {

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
    services.reads.timeLimit = settings.pageTimeLimit;
    startReadPool(services.reads, settings.readPath.empty() ? settings.dbPath : settings.readPath,
                  settings.readThreads);
    if (services.pages) startHashPool(services.hashes, settings.hashThreads, settings.hashQueue);
    startAuditTrail(services.audit, settings.dbPath, settings.auditRetentionDays);
    if (sqlServerSource(settings.dbPath)) startStaffStore(services.staff, settings.dbPath);
    return true;
}

void stopStaffServices(StaffServices& services) {
    stopHashPool(services.hashes);
    stopStaffStore(services.staff);
    stopReadPool(services.reads);
    stopAuditTrail(services.audit);
}

}  // namespace collector
