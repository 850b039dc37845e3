/*
 * Runs the loader in its check mode, merges its faults with the option parser's and prints the
 * outcome; warnings are shown but leave the exit status alone, which depends on faults only.
 */
#include "check_config.h"

#include <cstdio>

#include "resources.h"

namespace collector {

int checkConfiguration(const Options& options, const std::vector<std::string>& settingFaults) {
    Resources resources;
    LoadOutcome outcome = loadResources(options, LoadMode::Check, resources);
    // Put in front, so the parser's faults are printed first and count towards the total.
    outcome.faults.insert(outcome.faults.begin(), settingFaults.begin(), settingFaults.end());
    for (const std::string& line : outcome.described) std::printf("%s\n", line.c_str());
    for (const std::string& line : outcome.warnings)
        std::fprintf(stderr, "netcheck-collector: %s\n", line.c_str());
    for (const std::string& fault : outcome.faults)
        std::fprintf(stderr, "netcheck-collector: %s\n", fault.c_str());
    const std::size_t faults = outcome.faults.size();
    if (faults == 0) {
        std::printf("configuration OK\n");
        return 0;
    }
    std::printf("%zu fault%s in the configuration\n", faults, faults == 1 ? "" : "s");
    return 1;
}

}  // namespace collector
