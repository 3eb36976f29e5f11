// veskor.exe end to end on Windows: the same bytes as on Linux, and a
// listing held open by another Windows program waited for.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/windows_process.h"

namespace veskor::testing {
namespace {

const std::string kMemoryLine = "\r\r\nMemory Available 64976\r\r\n";

// "DIR1" is the shipped sample, installed with the fixtures.
std::string fixture(const std::string& name) { return readFile(fixturePath(name)); }

TEST(Run, ShippedSampleListing) {
  Sandbox sandbox;
  const std::string sample = fixture("DIR1");
  writeFile("DIR1", sample);
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, fixture("DIR1.console"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile("DIR1"), fixture("DIR1.expected"));
  EXPECT_EQ(readFile("DIR1.BAK"), sample);
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));

  // A second run keeps the first run's text as the backup.
  ASSERT_EQ(runVeskor(sandbox, {"DIR1"}).status, 0);
  EXPECT_EQ(readFile("DIR1.BAK"), fixture("DIR1.expected"));
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));
}

TEST(Run, WorkedExampleAndTextMode) {
  Sandbox sandbox;
  const std::string listing = dosText(fixture("worked.in"));
  writeFile("DIR1", listing);
  const std::string echo = dosText(fixture("worked.echo"));
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  const std::string length = std::to_string(listing.size());
  const std::string report = "\tBuffer flushed to TMP1.$$$  I/O Buffer size " + length + "\r\r\n";
  // The buffer is flushed after the third echoed line and at the end.
  const std::string thirdEnd = "march 1\r\n";
  const std::size_t third = echo.find(thirdEnd) + thirdEnd.size();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kMemoryLine + "\r\r\nStart - Reading in DIR1  (" + length + " Bytes)\r\n" +
                            echo.substr(0, third) + report + echo.substr(third) + report + "\r\r\nPROCESS COMPLETE!");
  EXPECT_EQ(readFile("DIR1"), dosText(fixture("worked.expected")));

  writeFile("DIR2",
            "CRLF\r\nBARE LF\nLONE\rCR\r\nCUT HERE\x1A"
            "AFTER THE END\r\n");
  EXPECT_EQ(runVeskor(sandbox, {"DIR2"}).status, 0);
  EXPECT_EQ(readFile("DIR2"), "CRLF\r\nBARE LF\r\nLONECR\r\nCUT HERE");
}

TEST(Run, ListingInAnotherDirectoryByWindowsName) {
  Sandbox sandbox;
  ASSERT_NE(CreateDirectoryA("AREA.1", nullptr), 0);
  writeFile("AREA.1\\DIR1", fixture("DIR1"));
  const RunResult result = runVeskor(sandbox, {"AREA.1\\DIR1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile("AREA.1\\DIR1"), fixture("DIR1.expected"));
  EXPECT_EQ(readFile("AREA.1\\DIR1.BAK"), fixture("DIR1"));
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"AREA.1"}));
}

TEST(Run, UsageAndRefusals) {
  Sandbox sandbox;
  const RunResult usage = runVeskor(sandbox, {});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out,
            "\r\r\nUsage: VESKOR filename Ver 1.0\r\r\n\r\r\nPurpose: Converts PCBoards DIR file description text to "
            "lowercase\r\r\n");

  const RunResult missing = runVeskor(sandbox, {"MISSING"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, kMemoryLine + "\r\nError encountered opening file!\a\r\n");
  EXPECT_EQ(missing.err, "MISSING: No such file or directory\r\n");

  // A directory is refused at once, not waited for as a busy listing.
  ASSERT_NE(CreateDirectoryA("ADIR", nullptr), 0);
  const RunResult directory = runVeskor(sandbox, {"ADIR"});
  EXPECT_EQ(directory.status, 255);
  EXPECT_EQ(directory.out.find("busy"), std::string::npos);
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"ADIR"}));
}

// The listing held open without sharing by another Windows program.
class Held : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile("DIR1", fixture("DIR1"));
    holder = std::make_unique<Program>(sandbox, "hold_listing.exe",
                                       std::vector<std::string>{"DIR1", sandbox.root() + "\\out\\release"});
    ASSERT_TRUE(holder->waitForOutput("held", 10000)) << holder->finish().err;
  }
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
  EXPECT_EQ(readFile("DIR1"), fixture("DIR1.expected"));
  EXPECT_EQ(readFile("DIR1.BAK"), fixture("DIR1"));
}

TEST_F(Held, EscapeAbortsAndLeavesTheListingAlone) {
  // Each byte of input that is not a console is a keystroke: "x" is
  // taken and ignored, ESC at the next step aborts.
  const RunResult result = runVeskor(sandbox, {"DIR1"}, "x\x1b");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            kMemoryLine + busyMessage("DIR1", 30) + busyMessage("DIR1", 29) + "\r\r\nProcess aborted\a\r\r\n");
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1"}));
}

}  // namespace
}  // namespace veskor::testing
