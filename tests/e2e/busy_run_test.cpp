// The busy wait with real processes holding real locks, keys through a
// pipe and through a pseudo-terminal.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/lock_holder.h"
#include "support/terminal.h"

namespace veskor::testing {
namespace {

const std::string kListing = "A.ZIP             100  01-02-93  DESCRIPTION ONE\r\n";
const std::string kConverted = "A.ZIP             100  01-02-93  Description one\r\n";

TEST(BusyRun, ListingHeldByFlockIsConvertedOnceFree) {
  Sandbox sandbox;
  writeFile("DIR1", kListing);
  LockHolder holder("DIR1");
  const Child run = startVeskor(sandbox, {"DIR1"});
  ASSERT_TRUE(waitForOutput(run, busyMessage("DIR1", 28), 10000)) << outputSoFar(run);
  holder.release();  // the sleep's children hold no lock; flock's own does
  const RunResult result = finish(run);
  EXPECT_EQ(result.status, 0) << result.out;
  const std::string waited = busyMessage("DIR1", 30) + busyMessage("DIR1", 29) + busyMessage("DIR1", 28);
  EXPECT_NE(result.out.find("Memory Available 64976\r\r\n" + waited + "\r\r\nStart - Reading in DIR1"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(readFile("DIR1"), kConverted);
}

TEST(BusyRun, EscapeThroughAPipeAborts) {
  Sandbox sandbox;
  writeFile("DIR1", kListing);
  LockHolder holder("DIR1");
  const RunResult result = runVeskor(sandbox, {"DIR1"}, "x\x1b");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with(busyMessage("DIR1", 30) + busyMessage("DIR1", 29) + "\r\r\nProcess aborted\a\r\r\n"))
      << result.out;
  EXPECT_EQ(readFile("DIR1"), kListing);
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"});
}

// veskor at a terminal, on a listing that util-linux flock holds busy.
class BusyTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile("DIR1", kListing);
    holder = std::make_unique<LockHolder>("DIR1");
    run = std::make_unique<TerminalRun>(sandbox, std::vector<std::string>{"DIR1"});
    before = run->settings();
  }
  // The terminal as it was before veskor touched it.
  bool settingsAsBefore() const { return sameSettings(run->settings(), before); }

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
  const RunResult result = run->finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("Process aborted"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find('q'), std::string::npos) << "nothing typed is echoed";
  EXPECT_TRUE(settingsAsBefore());
  EXPECT_EQ(readFile("DIR1"), kListing);
}

TEST_F(BusyTerminal, ArrowKeyDoesNotAbort) {
  ASSERT_TRUE(run->waitFor("busy, will retry for 30", 10000)) << run->screen();
  run->type("\x1b[A");
  ASSERT_TRUE(run->waitFor("busy, will retry for 28", 5000)) << run->screen();
  holder->release();
  const RunResult result = run->finish();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("PROCESS COMPLETE!"), std::string::npos);
  EXPECT_TRUE(settingsAsBefore());
  EXPECT_EQ(readFile("DIR1"), kConverted);
}

TEST_F(BusyTerminal, SettingsComeBackAfterInterrupt) {
  ASSERT_TRUE(run->waitFor("busy, will retry for 29", 10000)) << run->screen();
  EXPECT_FALSE(settingsAsBefore()) << "single-key mode during the wait";
  run->signal(SIGINT);
  const RunResult result = run->finish();
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_TRUE(settingsAsBefore());
  EXPECT_EQ(readFile("DIR1"), kListing);
}

}  // namespace
}  // namespace veskor::testing
