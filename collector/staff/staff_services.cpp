#include "staff_services.h"

namespace collector {

bool startStaffServices(StaffServices& services, const StaffSettings& settings,
                        std::string& error) {
    services.pages = !settings.passwordFile.empty();
    services.api = !settings.tokenFile.empty();
    if (services.pages) {
        if (!loadPasswordFile(services.sessions, settings.passwordFile, error)) return false;
        if (!loadSessionKey(settings.sessionKeyFile, services.sessionKey, error)) return false;
    }
    if (services.api && !loadTokenFile(services.tokens, settings.tokenFile, error)) return false;
    if (!services.pages && !services.api) return true;
    services.flagRule = settings.flagRule;
    services.publicResolvers = settings.publicResolvers;
    services.reads.timeLimit = settings.pageTimeLimit;
    startReadPool(services.reads, settings.dbPath, settings.readThreads);
    if (services.pages) startHashPool(services.hashes, settings.hashThreads, settings.hashQueue);
    if (sqlServerSource(settings.dbPath)) startStaffStore(services.staff, settings.dbPath);
    return true;
}

void stopStaffServices(StaffServices& services) {
    stopHashPool(services.hashes);
    stopStaffStore(services.staff);
    stopReadPool(services.reads);
}

}  // namespace collector
