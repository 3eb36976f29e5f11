// Runs in a child process, with its standard streams captured, as this
// user or as another (POSIX).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fake_system.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace veskor::testing {

// A child process still running, with its output going to files.
struct Child {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;
};

// Starts body in a forked child with standard input from a pipe that
// holds input and is then closed, and standard output and error captured.
Child startInChild(const Sandbox& sandbox, const std::function<void()>& body, const std::string& input = "");
// Starts the built veskor binary.
Child startVeskor(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input = "");
// What the child has written to standard output so far.
std::string outputSoFar(const Child& child);
// Waits until the child's standard output contains text, for at most
// timeoutMs. False on time-out.
bool waitForOutput(const Child& child, const std::string& text, int timeoutMs);
RunResult finish(const Child& child);

// Runs body in a forked child with standard input from input and standard
// output and error captured. body is expected to end the process.
RunResult runInChild(const Sandbox& sandbox, const std::function<void()>& body, const std::string& input = "");

// The users children run as, with Debian's numbers: nobody (its group is
// nogroup, 65534 too) and daemon (user and group 1).
constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;

// Who a child runs as. A child of root's keeps root's supplementary
// groups, group 0 among them, unless they are set: so they are always
// set, to none unless groups are given.
struct Account {
  uid_t uid = kNobody;
  gid_t gid = kNobody;
  std::vector<gid_t> groups;
};
// nobody, with these supplementary groups and no others.
Account nobody(std::vector<gid_t> groups = {});

// The status of a child that could not become the account it was to run
// as.
constexpr int kNotSwitched = 97;

// As startInChild and runInChild, with body run as account: needs root,
// and a sandbox that every user may enter. In body, veskorBinary() names a
// copy of the built binary in the sandbox, which that user can reach
// wherever the build tree lies.
Child startAs(const Account& account, const Sandbox& sandbox, const std::function<void()>& body,
              const std::string& input = "");
RunResult runAs(const Account& account, const Sandbox& sandbox, const std::function<void()>& body,
                const std::string& input = "");

// The program's whole run (runConversion) on the listing, in a forked
// child, through a FakeSystem that script, when set, sets up first. With
// report, the fake's ExitReport of the run is handed back there: all zeros
// when the run ended otherwise than through the System's exit.
RunResult runConversionInChild(const Sandbox& sandbox, const std::string& listing,
                               const std::function<void(FakeSystem&)>& script, ExitReport* report = nullptr);

// The path of the built veskor binary, or of its copy in a child of
// startAs. With VESKOR_TEST_BINARY set, that binary's instead: the tests
// run against another build (an older one, to see which tests tell it
// from this one).
std::string veskorBinary();
// Replaces this process by the program words[0] (looked for in PATH when
// it holds no slash) with the words as its arguments; when that fails,
// ends it with failureStatus.
[[noreturn]] void execProgram(std::vector<std::string> words, int failureStatus);
// Replaces this process by veskor with the given arguments.
[[noreturn]] void execVeskor(const std::vector<std::string>& args);
// Runs veskor with args to its end, its standard streams on /dev/null,
// from whatever process calls this: a run's own too, for another run made
// while that one is at a chosen step. Its exit status; -1 when it ended
// otherwise, -2 when it could not be started or waited for.
int runVeskorQuietly(const std::vector<std::string>& args);

// Whether a shell command succeeds here, its output thrown away: a tool
// that a test needs, asked whether it is there and works.
bool commandWorks(const std::string& command);
// What a shell command prints on standard output; with status, its exit
// status (as pclose gives it) there.
std::string commandOutput(const std::string& command, int* status = nullptr);

}  // namespace veskor::testing
