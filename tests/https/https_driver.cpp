// Runs one of the agent's two service requests against a base address and prints its result,
// so a test can watch a request in a process of its own: its time, its peak memory, its output.
//
//   https_driver get BASE    prints "ip=<address>\n" (empty when none was obtained)
//   https_driver post BASE   prints the submission's outcome line
//
// On standard error it writes "peak_kib=N", its own peak resident set. The kernel's VmHWM is
// used where there is one: a child's ru_maxrss also counts the parent's memory it shared until
// it called exec.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "public_ip.h"
#include "report.h"

namespace {

long peakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 3) {
        std::fprintf(stderr, "usage: https_driver get|post BASE\n");
        return 2;
    }
    std::string mode = argv[1], base = argv[2];
    std::string out;
    if (mode == "get") {
        out = "ip=" + netcheck::fetchPublicIP(base) + "\n";
    } else if (mode == "post") {
        netcheck::ClientData report;
        report.School = "测试学校";
        report.Routes = "无法获取路由表";
        report.C4Result = "解析失败: timeout";
        out = netcheck::postReport(base, report);
    } else {
        return 2;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fprintf(stderr, "peak_kib=%ld\n", peakKiB());
    return 0;
}
