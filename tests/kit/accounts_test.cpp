// The test kit's children of another user: who they are, what ends them,
// and that they reach their sandbox and the program wherever the build tree
// and TMPDIR lie.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child.h"

namespace veskor::testing {
namespace {

namespace fs = std::filesystem;

// Who this process is, as "uid euid gid egid groups g...", the
// supplementary groups sorted.
std::string identity() {
  std::vector<gid_t> groups(getgroups(0, nullptr));
  groups.resize(getgroups(static_cast<int>(groups.size()), groups.data()));
  std::sort(groups.begin(), groups.end());
  std::string text = std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " + std::to_string(getgid()) + " " +
                     std::to_string(getegid()) + " groups";
  for (const gid_t group : groups) text += " " + std::to_string(group);
  return text;
}

// Writes text to standard output and ends the process.
[[noreturn]] void sayAndExit(const std::string& text) {
  const bool written = write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  _exit(written ? 0 : 98);
}

// A child of root's would keep group 0 unless its groups were set: a
// child of another user's has exactly the groups asked for.
TEST(RunAs, ChildHasTheAccountWithTheGroupsGivenAndNoOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  struct Case {
    const char* what;
    Account account;
    std::string identity;
  };
  const Case cases[] = {
      {"nobody", nobody(), "65534 65534 65534 65534 groups"},
      {"nobody in daemon's group", nobody({kDaemon}), "65534 65534 65534 65534 groups 1"},
      {"daemon in two groups", {kDaemon, kDaemon, {kNobody, kDaemon}}, "1 1 1 1 groups 1 65534"},
  };
  for (const Case& c : cases) {
    Sandbox sandbox(Sandbox::Reach::kEveryone);
    const RunResult result = runAs(c.account, sandbox, [] { sayAndExit(identity()); });
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_EQ(result.out, c.identity) << c.what;
  }
}

// Each step of the switch that fails ends the child before its body runs,
// with a status of its own.
TEST(RunAs, ChildThatCannotBecomeTheAccountEndsAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kNoId = static_cast<uid_t>(-1);  // refused by setuid and setgid
  struct Case {
    const char* what;
    Account account;
  };
  const Case cases[] = {
      {"too many groups",
       {kNobody, kNobody, std::vector<gid_t>(static_cast<std::size_t>(sysconf(_SC_NGROUPS_MAX)) + 1)}},
      {"no such group", {kNobody, kNoId, {}}},
      {"no such user", {kNoId, kNobody, {}}},
  };
  for (const Case& c : cases) {
    Sandbox sandbox(Sandbox::Reach::kEveryone);
    const RunResult result = runAs(c.account, sandbox, [] { sayAndExit("body ran"); });
    EXPECT_EQ(result.status, kNotSwitched) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
  }
}

TEST(RunAs, RefusesASandboxOnlyItsOwnerMayEnter) {
  Sandbox sandbox;
  EXPECT_THROW(runAs(nobody(), sandbox, [] { _exit(0); }), std::logic_error);
}

// TMPDIR and the umask as a test sets them, and as they were once it ends.
class PrivateTemporaryDirectory {
 public:
  explicit PrivateTemporaryDirectory(const std::string& path) : umaskBefore(umask(077)) {
    if (const char* value = std::getenv("TMPDIR")) tmpdirBefore = value;
    mkdir(path.c_str(), 0700);
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~PrivateTemporaryDirectory() {
    umask(umaskBefore);
    if (tmpdirBefore) {
      setenv("TMPDIR", tmpdirBefore->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  PrivateTemporaryDirectory(const PrivateTemporaryDirectory&) = delete;
  PrivateTemporaryDirectory& operator=(const PrivateTemporaryDirectory&) = delete;

 private:
  mode_t umaskBefore;
  std::optional<std::string> tmpdirBefore;
};

// With TMPDIR in a directory only its owner may enter and a umask that
// lets nobody else in: a sandbox only its owner must enter is still made
// there, one for everyone where everyone may pass.
TEST(Sandbox, OneForEveryoneIsMadeWhereEveryoneMayPass) {
  Sandbox outer;
  const std::string hidden = outer.root() + "/hidden";
  const PrivateTemporaryDirectory privately(hidden);
  const Sandbox own;
  const Sandbox shared(Sandbox::Reach::kEveryone);
  EXPECT_TRUE(own.root().starts_with(hidden + "/")) << own.root();
  EXPECT_FALSE(own.everyoneMayEnter());
  EXPECT_TRUE(shared.everyoneMayEnter());
  for (fs::path dir = fs::canonical(shared.work());; dir = dir.parent_path()) {
    EXPECT_NE(fs::status(dir).permissions() & fs::perms::others_exec, fs::perms::none) << dir;
    if (dir == dir.root_path()) break;
  }
  EXPECT_EQ(fs::status(shared.root()).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(shared.work()).permissions(), static_cast<fs::perms>(0755));
}

// Another user runs the program, not the build tree's, which may lie
// where only its owner may pass, but a copy of it in the sandbox.
TEST(RunAs, ChildRunsACopyOfTheProgramInTheSandbox) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  Sandbox sandbox(Sandbox::Reach::kEveryone);
  const RunResult named = runAs(nobody(), sandbox, [] { sayAndExit(veskorBinary()); });
  EXPECT_EQ(named.status, 0);
  EXPECT_TRUE(named.out.starts_with(sandbox.root() + "/")) << named.out;
  EXPECT_EQ(readFile(named.out), readFile(veskorBinary()));
  const RunResult asRoot = runVeskor(sandbox, {});
  const RunResult asNobody = runAs(nobody(), sandbox, [] { execVeskor({}); });
  EXPECT_EQ(asNobody.status, asRoot.status);
  EXPECT_EQ(asNobody.out, asRoot.out);
  EXPECT_EQ(asNobody.err, asRoot.err);
}

}  // namespace
}  // namespace veskor::testing
