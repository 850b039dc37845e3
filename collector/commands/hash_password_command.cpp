#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "admin_auth.h"
#include "commands.h"

namespace collector {

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "netcheck-collector hash-password: %s\n", message.c_str());
    return 1;
}

bool groupId(const std::string& name, gid_t& gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return false;
    gid = found->gr_gid;
    return true;
}

// The file is made beside its final name and renamed over it, so that a service reading it
// meanwhile sees the old line or the new one, never a part; it has its owner and mode before
// it holds anything.
std::string writePasswordFile(const std::string& path, gid_t gid, const std::string& line) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return "cannot make a file beside " + path + ": " + std::strerror(errno);
    std::string why;
    if (fchown(fd, static_cast<uid_t>(-1), gid) != 0 || fchmod(fd, 0640) != 0)
        why = "cannot give " + temporary + " its group and mode: " + std::strerror(errno);
    else if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
             fsync(fd) != 0)
        why = "cannot write " + temporary + ": " + std::strerror(errno);
    if (close(fd) != 0 && why.empty())
        why = "cannot write " + temporary + ": " + std::strerror(errno);
    if (why.empty() && rename(temporary.c_str(), path.c_str()) != 0)
        why = "cannot replace " + path + ": " + std::strerror(errno);
    if (!why.empty()) unlink(temporary.c_str());
    return why;
}

}  // namespace

int runHashPasswordCommand(const std::string& output, const std::string& groupName) {
    gid_t gid = 0;
    const std::string group = groupName.empty() ? "netcheck-collector" : groupName;
    // Before the password is typed: a wrong group is known at once.
    if (!output.empty() && !groupId(group, gid))
        return fail("there is no group " + group + "; name the service's with --group");
    // The password comes on stdin (never argv, which other users can read).
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) return fail("no password on standard input");
    const std::string problem = passwordProblem(password);
    if (!problem.empty()) return fail(problem + "; nothing written");
    const std::string line = hashPassword(password);
    if (line.empty()) return fail("cannot hash the password");
    if (output.empty()) {
        std::printf("%s\n", line.c_str());
        return 0;
    }
    if (const std::string why = writePasswordFile(output, gid, line + "\n"); !why.empty())
        return fail(why);
    std::fprintf(stderr, "netcheck-collector hash-password: wrote %s (mode 0640, group %s)\n",
                 output.c_str(), group.c_str());
    return 0;
}

}  // namespace collector
