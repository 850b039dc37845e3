// Test helpers: the collector binary run as a child process that is
// stopped by its PID whatever happens in the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace collector_test {

using netcheck::test::TempDir;

std::string readFile(const std::string& path);

// Exit of a child: exited normally with code, or killed by signal.
struct ExitStatus {
    bool ended = false;
    bool exited = false;
    int code = -1;
    int signal = 0;
};

// One run of netcheck-collector with stdout and stderr captured to files.
struct CollectorProcess {
    pid_t pid = -1;
    std::string stdoutPath;
    std::string stderrPath;
    ExitStatus status;
    // Non-zero: the child alone runs under this RLIMIT_NOFILE (soft and hard), set by prlimit.
    unsigned long fileLimit = 0;

    CollectorProcess() = default;
    CollectorProcess(const CollectorProcess&) = delete;
    CollectorProcess& operator=(const CollectorProcess&) = delete;
    ~CollectorProcess();  // SIGTERM, then SIGKILL if it does not end
};

// Starts the collector with args; its output goes to files in dir.
bool startCollector(CollectorProcess& process, const std::vector<std::string>& args,
                    const std::string& dir);

// Waits (bounded) for the "listening on ADDR:PORT" line; returns the port, or 0 if the
// process ended or never got there.
int waitUntilListening(CollectorProcess& process, std::chrono::milliseconds limit);

// Waits (bounded) for the process to end; status.ended tells whether it did.
ExitStatus waitForExit(CollectorProcess& process, std::chrono::milliseconds limit);

// Sends sig and waits (bounded) for the end.
ExitStatus stopCollector(CollectorProcess& process, int sig, std::chrono::milliseconds limit);

}  // namespace collector_test
