// TempDir: a fresh folder of the test's own under /tmp, removed with everything in it when the
// object goes. The folder is made in the constructor or not at all: when mkdtemp fails it throws
// std::runtime_error (gtest reports it as the test's failure), so no test ever writes to an
// empty or stale path.
//
//   TempDir dir("netcheck-routes");   // /tmp/netcheck-routes-XXXXXX
//   std::ofstream(dir.file("netstat")) << script;
#pragma once

#include <string>
#include <string_view>

namespace netcheck::test {

struct TempDir {
    explicit TempDir(std::string_view prefix = "netcheck-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // name inside the folder
    std::string file(std::string_view name) const;

    std::string path;
};

}  // namespace netcheck::test
