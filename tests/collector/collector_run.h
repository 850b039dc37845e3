// One run of netcheck-collector that is expected to end by itself (a check, a subcommand, a
// refused start): its exit code and what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace collector_test {

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

inline Outcome runCollector(const std::vector<std::string>& args,
                            const netcheck::test::ChildOptions& options = {}) {
    std::vector<std::string> argv = {COLLECTOR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    netcheck::test::ChildProcess child(argv, options);
    Outcome run;
    EXPECT_TRUE(child.started()) << child.startError();
    EXPECT_TRUE(child.wait(std::chrono::seconds(30)));
    run.code = child.exitCode();
    run.out = child.out();
    run.err = child.err();
    return run;
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

}  // namespace collector_test
