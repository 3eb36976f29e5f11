// veskor.exe end to end where Windows differs: its names, and a listing
// held open by another Windows program, waited for.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/listings.h"
#include "support/windows_process.h"

namespace veskor::testing {
namespace {

std::string sample() { return readFile(fixturePath("examples/DIR1")); }
std::string converted() { return readFile(fixturePath("tests/e2e/fixtures/DIR1.expected")); }

TEST(Run, ListingInAnotherDirectoryByWindowsName) {
  Sandbox sandbox;
  ASSERT_NE(CreateDirectoryA("AREA.1", nullptr), 0);
  writeFile("AREA.1\\DIR1", sample());
  const RunResult result = runVeskor(sandbox, {"AREA.1\\DIR1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile("AREA.1\\DIR1"), converted());
  EXPECT_EQ(readFile("AREA.1\\DIR1.BAK"), sample());
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"AREA.1"}));
}

// A file held open without sharing by another Windows program: the
// listing, unless a test names another.
class Held : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile("DIR1", sample());
    writeFile("DIR1.BAK", kEarlierBackup);
    holder = std::make_unique<Program>(sandbox, "hold_listing.exe",
                                       std::vector<std::string>{heldFile(), sandbox.root() + "\\out\\release"});
    ASSERT_TRUE(holder->waitForOutput("held", 10000)) << holder->finish().err;
  }
  virtual const char* heldFile() const { return "DIR1"; }
  void release() { writeFile(sandbox.root() + "\\out\\release", ""); }
  void TearDown() override {
    release();
    holder->finish();
  }

  Sandbox sandbox;
  std::unique_ptr<Program> holder;
};

TEST_F(Held, CountdownThenConverted) {
  Program veskor(sandbox, "veskor.exe", {"DIR1"});
  // Let go after the third message, two seconds into the wait.
  ASSERT_TRUE(veskor.waitForOutput(busyMessage("DIR1", 28), 10000)) << veskor.outputSoFar();
  release();
  const RunResult result = veskor.finish();
  EXPECT_EQ(result.status, 0);
  const std::string countdown = busyMessage("DIR1", 30) + busyMessage("DIR1", 29) + busyMessage("DIR1", 28);
  EXPECT_EQ(result.out.substr(0, kMemoryLine.size() + countdown.size()), kMemoryLine + countdown);
  EXPECT_EQ(countOf(result.out, " busy, will retry"), 3);
  EXPECT_NE(result.out.find("PROCESS COMPLETE!"), std::string::npos);
  EXPECT_EQ(readFile("DIR1"), converted());
  EXPECT_EQ(readFile("DIR1.BAK"), sample());
}

TEST_F(Held, EscapeAbortsAndLeavesTheListingAlone) {
  // Each byte of input that is not a console is a keystroke: "x" is
  // taken and ignored, ESC at the next step aborts.
  for (const Program::Input from : {Program::Input::kFile, Program::Input::kPipe}) {
    const RunResult result = Program(sandbox, "veskor.exe", {"DIR1"}, "x\x1b", from).finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              kMemoryLine + busyMessage("DIR1", 30) + busyMessage("DIR1", 29) + "\r\r\nProcess aborted\a\r\r\n");
    EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));
  }
}

// Another program appends an upload's line while the run is held between
// its pass and its replacement: the run must fail and change no name.
TEST(Run, ListingAppendedToWhileTheRunIsHeld) {
  Sandbox sandbox;
  writeFile("DIR1", sample());
  writeFile("DIR1.BAK", kEarlierBackup);
  const std::string held = sandbox.root() + "\\out\\held";
  const std::string release = sandbox.root() + "\\out\\release";
  Program run(sandbox, "held_run.exe", {"DIR1", held, release});
  ASSERT_TRUE(waitUntil([&] { return exists(held); }, 20000)) << run.outputSoFar();
  ASSERT_TRUE(appendFile("DIR1", kAppended));
  writeFile(release, "");
  const RunResult result = run.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with(changedMessage("DIR1"))) << result.out;
  EXPECT_EQ(readFile("DIR1"), sample() + kAppended);
  EXPECT_EQ(readFile("DIR1.BAK"), kEarlierBackup);
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));
}

class HeldBackup : public Held {
 protected:
  const char* heldFile() const override { return "DIR1.BAK"; }
};

TEST_F(HeldBackup, EarlierBackupThatCannotBeReplacedFailsWithTheListingWhole) {
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with(failedStepMessage("keeping backup", "DIR1.BAK", "TMP1.$$$"))) << result.out;
  EXPECT_EQ(result.err, "veskor: DIR1: keeping backup DIR1.BAK: Permission denied\n");
  EXPECT_EQ(readFile("DIR1"), sample());
  EXPECT_EQ(readFile("TMP1.$$$"), converted());
}

}  // namespace
}  // namespace veskor::testing
