// veskor.exe end to end where Windows differs: its names, and a listing
// held open by another Windows program, waited for.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/listings.h"
#include "support/model.h"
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

// The sample as DIR1, beside an earlier backup.
void writeListingAndBackup() {
  writeFile("DIR1", sample());
  writeFile("DIR1.BAK", kEarlierBackup);
}

// A file held open without sharing by another Windows program: the
// listing, unless a test names another.
class Held : public ::testing::Test {
 protected:
  void SetUp() override {
    writeListingAndBackup();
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

// Windows can neither replace a read-only file nor remove a second name
// of it: such a listing is refused at once, and nothing is made.
TEST(Run, ReadOnlyListingIsRefusedAtOnce) {
  Sandbox sandbox;
  writeListingAndBackup();
  ASSERT_NE(SetFileAttributesA("DIR1", FILE_ATTRIBUTE_READONLY), 0);
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  SetFileAttributesA("DIR1", FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.out, kRefusedAtOnce);
  EXPECT_EQ(result.err, "DIR1: Permission denied\r\nveskor: DIR1: Permission denied\n");
  EXPECT_EQ(readFile("DIR1.BAK"), kEarlierBackup);
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));
}

// The share modes another program may open the listing with: none (a BBS
// node updating it), reading and writing (a C runtime's fopen), and
// everything, deletion included.
constexpr DWORD kShareModes[] = {0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};

// veskor on DIR1, through the scripted System (its pauses instant), held
// where held_run.exe is told to hold it.
class HeldRun {
 public:
  explicit HeldRun(Sandbox& sandbox, const std::string& where = "")
      : heldMark(sandbox.root() + "\\out\\held"), releaseMark(sandbox.root() + "\\out\\release") {
    std::vector<std::string> args = {"DIR1", heldMark, releaseMark};
    if (!where.empty()) args.push_back(where);
    run = std::make_unique<Program>(sandbox, "held_run.exe", args);
  }
  // Waits until the run is held.
  bool held() const {
    return waitUntil([&] { return exists(heldMark); }, 20000);
  }
  std::string outputSoFar() const { return run->outputSoFar(); }
  RunResult finish() {
    writeFile(releaseMark, "");
    return run->finish();
  }

 private:
  std::string heldMark;
  std::string releaseMark;
  std::unique_ptr<Program> run;
};

// A file's name for the checks on what a failed run leaves: the listing
// and its backup, or a name that the run's message gives.
bool expected(const std::string& name, const RunResult& result) {
  return name == "DIR1" || name == "DIR1.BAK" || result.out.find(name) != std::string::npos;
}

// Windows cannot replace a file that another program has open, with any
// sharing: such a listing is busy before any name changes. The whole
// countdown, status 5, and every file as it was: the earlier backup kept,
// no second name left.
TEST(Run, ListingOpenByAnotherProgramWithAnySharingIsBusy) {
  const std::string busyOut = kMemoryLine + busyMessages("DIR1", 30, 0) + kOpeningFailure;
  for (const DWORD share : kShareModes) {
    Sandbox sandbox;
    const std::string letGo = sandbox.root() + "\\out\\let-go";
    writeListingAndBackup();
    Program holder(sandbox, "hold_listing.exe", {"DIR1", letGo, std::to_string(share)});
    ASSERT_TRUE(holder.waitForOutput("held", 10000)) << holder.finish().err;
    const RunResult result = HeldRun(sandbox).finish();
    writeFile(letGo, "");
    holder.finish();
    EXPECT_EQ(result.status, 5) << "share mode " << share;
    EXPECT_EQ(result.out, busyOut) << "share mode " << share;
    EXPECT_EQ(result.err, "DIR1: Permission denied\r\nveskor: DIR1: busy: held by another process for 30 seconds\n")
        << "share mode " << share;
    EXPECT_EQ(readFile("DIR1"), sample()) << "share mode " << share;
    EXPECT_EQ(readFile("DIR1.BAK"), kEarlierBackup) << "share mode " << share;
    EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"})) << "share mode " << share;
  }
}

// Once the run has the listing open, Windows itself refuses every program
// that would read or write it, whatever it would share, so none can keep
// the last move from being made: the run completes.
TEST(Run, WhileTheRunHasTheListingEveryReaderAndWriterIsRefused) {
  Sandbox sandbox;
  writeListingAndBackup();
  HeldRun run(sandbox);
  ASSERT_TRUE(run.held()) << run.outputSoFar();
  for (const DWORD share : kShareModes) {
    for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
      HANDLE other = CreateFileA("DIR1", access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "share mode " << share << " access " << access;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    }
  }
  const RunResult result = run.finish();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(readFile("DIR1"), converted());
  EXPECT_EQ(readFile("DIR1.BAK"), sample());
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));
}

// What another program may still do meanwhile is move the listing away and
// put another file in its place: the run must fail and change no name.
TEST(Run, ListingReplacedWhileTheRunIsHeldIsLeftAlone) {
  Sandbox sandbox;
  writeListingAndBackup();
  HeldRun run(sandbox);
  ASSERT_TRUE(run.held()) << run.outputSoFar();
  ASSERT_NE(MoveFileExA("DIR1", "DIR1.OLD", 0), 0) << GetLastError();
  writeFile("DIR1", sample() + kAppended);
  const RunResult result = run.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with(changedMessage("DIR1"))) << result.out;
  EXPECT_EQ(readFile("DIR1"), sample() + kAppended);
  EXPECT_EQ(readFile("DIR1.OLD"), sample());
  EXPECT_EQ(readFile("DIR1.BAK"), kEarlierBackup);
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK", "DIR1.OLD"}));
}

// The listing is closed just before the converted text is moved over it,
// which Windows refuses while any program has the listing open: a reader
// that comes between the two, sharing deletion or not, must not cost the
// earlier backup, nor leave a name that the message does not give: the
// fresh link goes over the earlier backup only after that move.
TEST(Run, ReaderBeforeTheLastMoveKeepsTheEarlierBackup) {
  for (const DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}, kShareModes[2]}) {
    Sandbox sandbox;
    writeListingAndBackup();
    HeldRun run(sandbox, "last-move");
    ASSERT_TRUE(run.held()) << run.outputSoFar();
    HANDLE reader = CreateFileA("DIR1", GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    const RunResult result = run.finish();
    CloseHandle(reader);
    EXPECT_EQ(result.status, 1) << "share mode " << share;
    EXPECT_EQ(readFile("DIR1"), sample()) << "share mode " << share;
    EXPECT_EQ(readFile("DIR1.BAK"), kEarlierBackup) << "share mode " << share;
    for (const std::string& name : sandbox.files()) {
      EXPECT_TRUE(expected(name, result)) << name << " left, share mode " << share << ":" << result.out;
    }
  }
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
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK", "TMP1.$$$"}));
}

}  // namespace
}  // namespace veskor::testing
