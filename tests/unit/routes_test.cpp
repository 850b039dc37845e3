#include "routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace netcheck {
namespace {

namespace fs = std::filesystem;

// A folder holding a fake `netstat`, put alone on PATH for the test's duration.
class FakeNetstat {
  public:
    explicit FakeNetstat(const std::string& script) {
        char tmpl[] = "/tmp/netcheck-routes-XXXXXX";
        dir_ = mkdtemp(tmpl);
        if (!script.empty()) {
            fs::path bin = dir_ / "netstat";
            std::ofstream(bin) << script;
            fs::permissions(bin, fs::perms::owner_all);
        }
        const char* old = std::getenv("PATH");
        hadPath_ = old != nullptr;
        if (hadPath_) oldPath_ = old;
        setenv("PATH", dir_.c_str(), 1);
    }
    ~FakeNetstat() {
        if (hadPath_) {
            setenv("PATH", oldPath_.c_str(), 1);
        } else {
            unsetenv("PATH");
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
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

TEST(GetRoutes, OutputCarriedUnchangedWithExactArguments) {
    // Prints its arguments, what it reads from stdin (nothing: the null device) and bytes that
    // are not UTF-8; stderr must not leak into the result.
    FakeNetstat fake(
        "#!/bin/sh\nprintf 'args:%s|' \"$@\"\nprintf '\\n'\nprintf 'stdin:'\ncat\n"
        "printf '\\nrow\\t\\377\\376\\n'\necho noise >&2\n");
    EXPECT_EQ(getRoutes(), "args:-rn|args:-f|args:inet|\nstdin:\nrow\t\xff\xfe\n");
}

}  // namespace
}  // namespace netcheck
