// The collector's memory as a test reads it from /proc/PID/status.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace collector_test {

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        long value = 0;
        if (word == field && status >> value) return value;
    }
    return -1;
}

// The resident set now, and its peak so far.
inline long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }
inline long peakKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

}  // namespace collector_test
