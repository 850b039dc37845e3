#include "routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
    std::string file(std::string_view name) const { return dir_.file(name); }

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

// getRoutes() in a forked child, after `setUp` has run there; its result comes back over a pipe
// kept above 2 (nothing when the child died). Bounded: a child that has not answered in 20 s
// is killed.
std::string routesInChild(const std::function<void()>& setUp) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    int readEnd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 3);
    int writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    ::close(fds[0]);
    ::close(fds[1]);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(readEnd);
        setUp();
        std::string routes;
        try {
            routes = getRoutes();
        } catch (...) {
            ::_exit(4);  // nothing comes back; gtest must not go on in this copy of the process
        }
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

// ... with the `closed` descriptors shut first.
std::string routesWithClosed(const std::vector<int>& closed) {
    return routesInChild([&] {
        for (int fd : closed) ::close(fd);
    });
}

// Limits the calling process to `headroom` bytes of data memory beyond what it uses now
// (Linux counts heap and private mappings against RLIMIT_DATA); false where that is unknown.
bool limitDataGrowth(std::size_t headroom) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("VmData:")) continue;
        rlim_t now = static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
        rlimit limit{now + headroom, now + headroom};
        return ::setrlimit(RLIMIT_DATA, &limit) == 0;
    }
    return false;
}

// Writes its PID to "pid" beside itself, then the same line without end. (PATH holds only the
// fake's folder, so other commands are named by path.)
constexpr const char* kEndlessNetstat =
    "#!/bin/sh\necho $$ > \"${0%/*}/pid\"\nexec /usr/bin/yes 'default 10.0.0.1 UGS en0'\n";

bool processGone(const std::string& pidFile) {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(GetRoutes, OutputUpToTheCapIsKeptAndOneByteMoreIsRefused) {
    struct Case {
        std::size_t bytes;
        bool kept;
    };
    for (const Case& c : {Case{kMaxRoutesBytes, true}, Case{kMaxRoutesBytes + 1, false}}) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        FakeNetstat fake("#!/bin/sh\n/usr/bin/head -c " + std::to_string(c.bytes) +
                         " /dev/zero | /usr/bin/tr '\\0' r\n");
        std::string routes = getRoutes();
        // Compared as a flag: a failure must not print megabytes.
        EXPECT_TRUE(routes == (c.kept ? std::string(c.bytes, 'r') : "无法获取路由表"))
            << routes.size() << " bytes: " << routes.substr(0, 40);
    }
}

TEST(GetRoutes, EndlessOutputIsCutAndTheCommandEnded) {
    // In a child with a memory bound far above the cap, so that a capture without one fails
    // there instead of growing this process without end.
    FakeNetstat fake(kEndlessNetstat);
    auto start = std::chrono::steady_clock::now();
    std::string routes = routesInChild([] { limitDataGrowth(std::size_t{256} << 20); });
    EXPECT_EQ(routes, "无法获取路由表");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(processGone(fake.file("pid"))) << "netstat still running";
}

TEST(GetRoutes, FailureByExceptionGivesTheFixedText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators end the process instead of throwing bad_alloc";
#else
    // Less memory than the output needs on its way to the cap: the capture throws bad_alloc,
    // which must not leave the probe.
    FakeNetstat fake(kEndlessNetstat);
    std::string routes = routesInChild([] {
        if (!limitDataGrowth(kMaxRoutesBytes)) ::_exit(3);
    });
    EXPECT_EQ(routes, "无法获取路由表");
    EXPECT_TRUE(processGone(fake.file("pid"))) << "netstat still running";
#endif
}

TEST(GetRoutes, CommandInheritsOnlyTheStandardStreams) {
    // Descriptors without close-on-exec, as a library on another thread may hold while the
    // command starts: a socket and a file.
    FakeNetstat fake("");
    std::filesystem::create_symlink(OPEN_DESCRIPTORS_BINARY, fake.file("netstat"));
    int socketFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int fileFd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(socketFd, 0);
    ASSERT_GE(fileFd, 0);
    EXPECT_EQ(getRoutes(), "0\n1\n2\n");
    ::close(socketFd);
    ::close(fileFd);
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
