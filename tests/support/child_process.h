// ChildProcess: a program the test starts, with its output captured and its end guaranteed.
//
//   ChildOptions options;
//   options.netns = ns.name();
//   options.stdinText = "hello\n";
//   ChildProcess child({"/path/to/program"}, options);
//   ASSERT_TRUE(child.started()) << child.startError();
//   ASSERT_TRUE(child.wait(std::chrono::seconds(10)));
//   EXPECT_EQ(child.exitCode(), 0);
//   std::string out = child.out();
//
// The child runs in a process group of its own. Its standard output and standard error go to
// unlinked temporary files, so it never blocks on a full pipe and out()/err() can be read at any
// time, also while it runs. The destructor stops it (SIGTERM to the group, then SIGKILL) and
// reaps it if it is still running, so a failed assertion never leaves it behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace netcheck::test {

struct ChildOptions {
    // Run through `ip netns exec NETNS`, which also bind-mounts /etc/netns/NETNS/* over /etc.
    std::string netns;
    // The whole of standard input; without it the child reads end-of-file at once.
    std::optional<std::string> stdinText;
    // "NAME=value" entries set on top of the test's own environment.
    std::vector<std::string> environment;
};

class ChildProcess {
  public:
    ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& startError() const { return startError_; }
    pid_t pid() const { return pid_; }

    // Waits up to `timeout` for the child to end; true when it has ended (now or before).
    bool wait(std::chrono::milliseconds timeout);
    // Still running (reaps it if it has just ended).
    bool running();
    // SIGTERM to the process group, SIGKILL after `grace`, then reaped. No-op once ended.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    bool exited() const { return reaped_; }
    // The exit code, or -1 while running or when a signal ended it.
    int exitCode() const;
    // The signal that ended it, or 0.
    int termSignal() const;

    std::string out() const;
    std::string err() const;

  private:
    bool reap(bool block);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string startError_;
};

struct RunResult {
    bool finished = false;  // ended within the time limit (otherwise it was killed)
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs argv to its end (killing it after `timeout`) and returns what it printed.
RunResult runCommand(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                     ChildOptions options = {});

}  // namespace netcheck::test
