#include "routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "temp_dir.h"

namespace netcheck {
namespace {

namespace fs = std::filesystem;

// A folder holding a fake `netstat`, put alone on PATH for the test's duration.
class FakeNetstat {
  public:
    explicit FakeNetstat(const std::string& script) : dir_("netcheck-routes") {
        if (!script.empty()) {
            fs::path bin = dir_.file("netstat");
            std::ofstream(bin) << script;
            fs::permissions(bin, fs::perms::owner_all);
        }
        const char* old = std::getenv("PATH");
        hadPath_ = old != nullptr;
        if (hadPath_) oldPath_ = old;
        setenv("PATH", dir_.path.c_str(), 1);
    }
    ~FakeNetstat() {
        if (hadPath_) {
            setenv("PATH", oldPath_.c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }

  private:
    test::TempDir dir_;
    std::string oldPath_;
    bool hadPath_ = false;
};

TEST(GetRoutes, MissingCommandGivesTheFixedText) {
    FakeNetstat none("");
    EXPECT_EQ(getRoutes(), "无法获取路由表");
}

TEST(GetRoutes, NoPathMeansNoCommand) {
    // A working netstat exists in the folder, but with PATH unset or empty it is not looked up.
    FakeNetstat fake("#!/bin/sh\necho table\n");
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value == nullptr) {
            unsetenv("PATH");
        } else {
            setenv("PATH", value, 1);
        }
        EXPECT_EQ(getRoutes(), "无法获取路由表") << (value ? "empty PATH" : "no PATH");
    }
}

TEST(GetRoutes, FailingExitDiscardsOutput) {
    FakeNetstat failing("#!/bin/sh\necho partial table\necho 'netstat: bad option' >&2\nexit 1\n");
    EXPECT_EQ(getRoutes(), "无法获取路由表");
}

TEST(GetRoutes, KilledBySignalCountsAsFailure) {
    FakeNetstat killed("#!/bin/sh\necho partial\nkill -9 $$\n");
    EXPECT_EQ(getRoutes(), "无法获取路由表");
}

// Prints its arguments, what it reads from stdin (nothing: the null device) and bytes that are
// not UTF-8; stderr must not leak into the result.
constexpr const char* kEchoingNetstat =
    "#!/bin/sh\nprintf 'args:%s|' \"$@\"\nprintf '\\n'\nprintf 'stdin:'\ncat\n"
    "printf '\\nrow\\t\\377\\376\\n'\necho noise >&2\n";
constexpr const char* kEchoedTable = "args:-rn|args:-f|args:inet|\nstdin:\nrow\t\xff\xfe\n";

TEST(GetRoutes, OutputCarriedUnchangedWithExactArguments) {
    FakeNetstat fake(kEchoingNetstat);
    EXPECT_EQ(getRoutes(), kEchoedTable);
}

// getRoutes() in a forked child whose `closed` descriptors are shut first; its result comes
// back over a pipe kept above 2. Bounded: a child that has not answered in 20 s is killed.
std::string routesWithClosed(const std::vector<int>& closed) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    int readEnd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 3);
    int writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    ::close(fds[0]);
    ::close(fds[1]);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(readEnd);
        for (int fd : closed) ::close(fd);
        std::string routes = getRoutes();
        std::size_t done = 0;
        while (done < routes.size()) {
            ssize_t n = ::write(writeEnd, routes.data() + done, routes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(writeEnd);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd watched{readEnd, POLLIN, 0};
        if (::poll(&watched, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(readEnd);
    if (pid > 0) {
        ::kill(pid, SIGKILL);  // gone already unless it hung
        ::waitpid(pid, nullptr, 0);
    }
    return got;
}

TEST(GetRoutes, WorksWithStandardStreamsClosed) {
    // With 0 and 1 closed, pipe() returns exactly those two numbers.
    FakeNetstat fake(kEchoingNetstat);
    const std::vector<int> cases[] = {{0, 1}, {0, 1, 2}, {1, 2}, {0}, {1}, {2}};
    for (const std::vector<int>& closed : cases) {
        std::string label;
        for (int fd : closed) label += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + label);
        EXPECT_EQ(routesWithClosed(closed), kEchoedTable);
    }
}

}  // namespace
}  // namespace netcheck
