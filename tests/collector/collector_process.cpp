/*
 * Runs the collector as a child process and follows it through its PID and its output files. A
 * start fills in the PID and both file paths; the wait for the port then polls the stderr file,
 * while the waits for the end poll the child. Both kinds of wait go through one non-blocking step
 * that collects the exit status and stores it in the process object, so later calls read the
 * stored result.
 */
#include "collector_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace collector_test {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

CollectorProcess::~CollectorProcess() {
    if (pid <= 0 || status.ended) return;
    if (!stopCollector(*this, SIGTERM, 5s).ended) stopCollector(*this, SIGKILL, 5s);
}

bool startCollector(CollectorProcess& process, const std::vector<std::string>& args,
                    const std::string& dir) {
    // Shared by every call in this test program, so two runs in one directory write to
    // collector-1.err and collector-2.err instead of truncating each other's files.
    static int runs = 0;
    ++runs;
    process.stdoutPath = dir + "/collector-" + std::to_string(runs) + ".out";
    process.stderrPath = dir + "/collector-" + std::to_string(runs) + ".err";

    // prlimit sets the limit and then execs the collector, which keeps its PID.
    std::vector<std::string> argv;
    if (process.fileLimit != 0) {
        const std::string n = std::to_string(process.fileLimit);
        argv = {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"};
    }
    argv.push_back(COLLECTOR_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers refer into the strings of argv, so argv must not grow or change between here
    // and the spawn.
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, process.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, process.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&process.pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number rather than setting errno. The PID of a failed start is
    // reset to -1, which makes the destructor skip it.
    if (rc != 0) process.pid = -1;
    return rc == 0;
}

namespace {

// Collects the child once without blocking. A second waitpid could not return the same status, and
// the PID may be reused by then, so an ended child is answered from status. An exit with 3 gives
// code 3 and signal 0; a SIGKILL gives code -1 and signal 9.
bool reap(CollectorProcess& process) {
    if (process.status.ended) return true;
    int raw = 0;
    if (waitpid(process.pid, &raw, WNOHANG) != process.pid) return false;
    process.status.ended = true;
    process.status.exited = WIFEXITED(raw);
    process.status.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    process.status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return true;
}

}  // namespace

int waitUntilListening(CollectorProcess& process, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string marker = "listening on ";
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string err = readFile(process.stderrPath);
        const std::size_t at = err.find(marker);
        // Without the marker, at is npos and this search finds nothing either. Requiring the
        // newline keeps a half-written line from yielding a cut-off port.
        const std::size_t end = err.find('\n', at);
        if (at != std::string::npos && end != std::string::npos) {
            const std::string address = err.substr(at + marker.size(), end - at - marker.size());
            // The last colon is the one before the port, so "[::1]:8443" also gives 8443.
            return std::atoi(address.substr(address.rfind(':') + 1).c_str());
        }
        if (reap(process)) return 0;
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

ExitStatus waitForExit(CollectorProcess& process, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The child is checked before the clock, so even a zero limit notices one that has already
    // ended.
    while (!reap(process) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return process.status;
}

ExitStatus stopCollector(CollectorProcess& process, int sig, std::chrono::milliseconds limit) {
    // Reaping first keeps the signal from going to a PID that no longer belongs to this child.
    if (process.pid > 0 && !reap(process)) kill(process.pid, sig);
    return waitForExit(process, limit);
}

}  // namespace collector_test
