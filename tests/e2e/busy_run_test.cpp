// The busy wait with real processes holding real locks, keys through a
// pipe and through a pseudo-terminal; and the refusals that no wait cures,
// reported at once.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/listings.h"
#include "support/lock_holder.h"
#include "support/mounts.h"
#include "support/terminal.h"

namespace veskor::testing {
namespace {

TEST(BusyRun, ListingHeldByFlockIsConvertedOnceFree) {
  Sandbox sandbox;
  writeFile("DIR1", kOneLine);
  LockHolder holder("DIR1");
  const Child run = startVeskor(sandbox, {"DIR1"});
  ASSERT_TRUE(waitForOutput(run, busyMessage("DIR1", 28), 10000)) << outputSoFar(run);
  holder.release();  // the sleep's children hold no lock; flock's own does
  const RunResult result = finish(run);
  EXPECT_EQ(result.status, 0) << result.out;
  const std::string waited = busyMessage("DIR1", 30) + busyMessage("DIR1", 29) + busyMessage("DIR1", 28);
  EXPECT_NE(result.out.find(kMemoryLine + waited + "\r\r\nStart - Reading in DIR1"), std::string::npos) << result.out;
  EXPECT_EQ(readFile("DIR1"), kOneLineConverted);
}

TEST(BusyRun, EscapeThroughAPipeAborts) {
  Sandbox sandbox;
  writeFile("DIR1", kOneLine);
  LockHolder holder("DIR1");
  const RunResult result = runVeskor(sandbox, {"DIR1"}, "x\x1b");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "veskor: DIR1: aborted with ESC during the busy wait\n");
  EXPECT_TRUE(result.out.ends_with(busyMessage("DIR1", 30) + busyMessage("DIR1", 29) + "\r\r\nProcess aborted\a\r\r\n"))
      << result.out;
  EXPECT_EQ(readFile("DIR1"), kOneLine);
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"});
}

// veskor at a terminal, on a listing that util-linux flock holds busy.
class BusyTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile("DIR1", kOneLine);
    holder = std::make_unique<LockHolder>("DIR1");
    run = startAtTerminal(sandbox, {"DIR1"});
    if (!run) GTEST_SKIP() << "no pseudo-terminal here";
    before = run->settings();
  }
  // The terminal as it was before veskor touched it.
  bool settingsAsBefore() const { return sameSettings(run->settings(), before); }
  // The run's end, which leaves the terminal as it was and the listing
  // holding text.
  RunResult finishLeaving(const std::string& text) {
    RunResult result = run->finish();
    EXPECT_TRUE(settingsAsBefore());
    EXPECT_EQ(readFile("DIR1"), text);
    return result;
  }

  Sandbox sandbox;
  std::unique_ptr<LockHolder> holder;
  std::unique_ptr<TerminalRun> run;
  struct termios before = {};
};

TEST_F(BusyTerminal, EscapeAbortsWithoutEchoAndSettingsComeBack) {
  ASSERT_TRUE(run->waitFor("busy, will retry for 30", 10000)) << run->screen();
  run->type("q");
  ASSERT_TRUE(run->waitFor("busy, will retry for 29", 5000)) << run->screen();
  run->type("\x1b");
  const RunResult result = finishLeaving(kOneLine);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("Process aborted"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find('q'), std::string::npos) << "nothing typed is echoed";
}

TEST_F(BusyTerminal, ArrowKeyDoesNotAbort) {
  ASSERT_TRUE(run->waitFor("busy, will retry for 30", 10000)) << run->screen();
  run->type("\x1b[A");
  ASSERT_TRUE(run->waitFor("busy, will retry for 28", 5000)) << run->screen();
  holder->release();
  const RunResult result = finishLeaving(kOneLineConverted);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("PROCESS COMPLETE!"), std::string::npos);
}

// A person types ESC and then another key within the same one-second
// step, far slower than a terminal sends the bytes of one key: that is
// ESC, not Alt and the key.
TEST_F(BusyTerminal, EscapeThenAnotherKeyWithinOneStepAborts) {
  ASSERT_TRUE(run->waitFor("busy, will retry for 30", 10000)) << run->screen();
  run->type("\x1b");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run->type("x");
  ASSERT_TRUE(run->waitFor("Process aborted", 5000)) << run->screen();
  const RunResult result = finishLeaving(kOneLine);
  EXPECT_EQ(result.status, 1);
  // "\r\nProcess aborted\a\r\n", written in text mode ("\r\r\n", as
  // through a pipe), and the terminal puts one more CR before each LF;
  // then standard error's reason, on the same terminal.
  EXPECT_TRUE(
      result.out.ends_with("\r\r\r\nProcess aborted\a\r\r\r\n"
                           "veskor: DIR1: aborted with ESC during the busy wait\r\n"))
      << result.out;
}

TEST_F(BusyTerminal, SettingsComeBackAfterInterrupt) {
  ASSERT_TRUE(run->waitFor("busy, will retry for 29", 10000)) << run->screen();
  EXPECT_FALSE(settingsAsBefore()) << "single-key mode during the wait";
  run->signal(SIGINT);
  const RunResult result = finishLeaving(kOneLine);
  EXPECT_EQ(result.signal, SIGINT);
}

// The status of a child that could not become a user whom permission bits
// stop (runAs's), or that user could not reach the program or the work
// directory.
constexpr int kNoSuchUser = kNotSwitched;

// Runs veskor in the work directory as a user whom permission bits stop:
// the tests' own, or "nobody" when they run as root, whom they do not.
RunResult runUnprivileged(const Sandbox& sandbox, const std::vector<std::string>& args) {
  const auto run = [&] {
    if (access(veskorBinary().c_str(), X_OK) != 0 || access(".", X_OK) != 0) _exit(kNoSuchUser);
    execVeskor(args);
  };
  return geteuid() == 0 ? runAs(nobody(), sandbox, run) : runInChild(sandbox, run);
}

// What waiting cannot cure ends the run at once: no countdown, nothing
// made, the listing as it was.
TEST(RefusedRun, NoRightsAndNoFileEndAtOnce) {
  struct Case {
    const char* what;
    std::function<bool()> setup;  // in the work directory, which holds DIR1; false: not here
    bool restricted;              // run as a user whom permission bits stop
    std::string listing;
    int status;
    std::string err;
    std::vector<std::string> left;
  };
  // The FIFO and the device first: they need no other user, so they run
  // wherever the others are skipped.
  const Case cases[] = {
      {"a FIFO named as the listing",
       [] { return mkfifo("AFIFO", 0644) == 0; },
       false,
       "AFIFO",
       255,
       "AFIFO: Not a regular file\r\nveskor: AFIFO: Not a regular file\n",
       {"AFIFO", "DIR1"}},
      // A device node needs root to make.
      {"a device named as the listing",
       [] { return mknod("ADEV", S_IFCHR | 0644, makedev(1, 3)) == 0; },
       false,
       "ADEV",
       255,
       "ADEV: Not a regular file\r\nveskor: ADEV: Not a regular file\n",
       {"ADEV", "DIR1"}},
      {"a listing the user may not read",
       [] { return chmod("DIR1", 0) == 0; },
       true,
       "DIR1",
       5,
       "DIR1: Permission denied\r\nveskor: DIR1: Permission denied\n",
       {"DIR1"}},
      // No name could change there: refused before the conversion.
      {"a listing in a directory the user may not write",
       [] { return chmod(".", 0555) == 0; },
       true,
       "DIR1",
       5,
       "DIR1: Permission denied\r\nveskor: DIR1: Permission denied\n",
       {"DIR1"}},
      {"a current directory where the user may not create the temporary file",
       [] {
         const std::string area = "../area";
         mkdir(area.c_str(), 0777);
         writeFile(area + "/DIR1", kOneLine);
         return chmod(area.c_str(), 0777) == 0 && chmod((area + "/DIR1").c_str(), 0666) == 0 && chmod(".", 0555) == 0;
       },
       true,
       "../area/DIR1",
       5,
       "TMP1.$$$: Permission denied\r\nveskor: ../area/DIR1: TMP1.$$$: Permission denied\n",
       {"DIR1"}},
  };
  for (const Case& c : cases) {
    Sandbox sandbox(Sandbox::Reach::kEveryone);
    writeFile("DIR1", kOneLine);
    chmod("DIR1", 0644);
    chmod(".", 0755);
    if (!c.setup()) continue;
    const RunResult result = c.restricted ? runUnprivileged(sandbox, {c.listing}) : runVeskor(sandbox, {c.listing});
    chmod(".", 0755);
    if (result.status == kNoSuchUser) GTEST_SKIP() << "no user here whom permission bits stop";
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.out, kRefusedAtOnce) << c.what;
    EXPECT_EQ(result.err, c.err) << c.what;
    EXPECT_EQ(sandbox.files(), c.left) << c.what;
    chmod("DIR1", 0644);
    EXPECT_EQ(readFile("DIR1"), kOneLine) << c.what;
    // The listing named, where it is another file of its own.
    if (c.listing != "DIR1" && std::filesystem::is_regular_file(c.listing)) {
      EXPECT_EQ(readFile(c.listing), kOneLine) << c.what;
    }
  }
}

TEST(RefusedRun, ReadOnlyCurrentDirectoryEndsAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Sandbox sandbox;
  writeFile("DIR1", kOneLine);
  const ScopedMount readOnly("tmpfs", sandbox.root() + "/ro", "tmpfs", MS_RDONLY, "size=64k");
  if (!readOnly.mounted()) GTEST_SKIP() << "no tmpfs here";
  const RunResult result = runInChild(sandbox, [&] {
    if (chdir(readOnly.target().c_str()) != 0) _exit(97);
    execVeskor({sandbox.work() + "/DIR1"});
  });
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.out, kRefusedAtOnce);
  EXPECT_EQ(result.err,
            "TMP1.$$$: Permission denied\r\nveskor: " + sandbox.work() + "/DIR1: TMP1.$$$: Permission denied\n");
  EXPECT_EQ(readFile("DIR1"), kOneLine);
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"});
}

}  // namespace
}  // namespace veskor::testing
