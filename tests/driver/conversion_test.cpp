// Whole runs with one system call failing: whatever fails, the listing's
// name holds the whole old text or the whole new one, and the exit status
// is 0 exactly when the run completed.
#include "driver/conversion.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/fake_system.h"

namespace veskor::testing {
namespace {

struct Outcome {
  RunResult result;
  int hit = 0;  // the operations whose faults were met, bit 1 << Op each
  bool met(Op op) const { return (hit & (1 << static_cast<int>(op))) != 0; }
};

// The whole run in a child process, with the faults that script sets.
Outcome runScripted(const Sandbox& sandbox, const std::function<void(FakeSystem&)>& script) {
  ExitReport report;
  Outcome outcome;
  outcome.result = runConversionInChild(sandbox, "DIR1", script, &report);
  outcome.hit = report.hit;
  return outcome;
}

// Checks what a run left behind. Returns true when the run completed.
bool checkInvariants(const Sandbox& sandbox, const Outcome& outcome, const std::string& original,
                     const std::string& converted, const std::string& context) {
  const RunResult& result = outcome.result;
  EXPECT_EQ(result.signal, 0) << context;
  EXPECT_TRUE(exists("DIR1")) << context << ": the listing's name never disappears";
  const std::string now = readFile("DIR1");
  if (result.status == 0) {
    EXPECT_EQ(now, converted) << context;
    EXPECT_EQ(readFile("DIR1.BAK"), original) << context;
    EXPECT_TRUE(result.out.ends_with("PROCESS COMPLETE!")) << context;
    EXPECT_EQ(countOf(result.out, "Error"), 0) << context;
    // Where the earlier backup swapped names with the converted text (no
    // hard links), a failure to look at it or remove it afterwards leaves
    // it under the temporary name, and nothing else.
    for (const std::string& name : sandbox.files()) {
      EXPECT_TRUE(name == "DIR1" || name == "DIR1.BAK" || readFile(name) == "EARLIER BACKUP\r\n")
          << context << ": " << name << " left behind";
    }
    return true;
  }
  // A failed run: one message, and the old text under the listing's name,
  // unless only the final sync of the directory failed.
  EXPECT_EQ(countOf(result.out, "Error"), 1) << context << "\n" << result.out;
  if (result.out.find("syncing directory") != std::string::npos) {
    EXPECT_EQ(now, converted) << context;
  } else {
    EXPECT_EQ(now, original) << context;
  }
  // Where the message says the converted text is, it is.
  const std::string leftIn = "converted text left in ";
  const std::size_t at = result.out.find(leftIn);
  if (at != std::string::npos) {
    const std::size_t from = at + leftIn.size();
    const std::string name = result.out.substr(from, result.out.find('\a', from) - from);
    EXPECT_EQ(readFile(name), converted) << context << ": the converted text is not in " << name;
  }
  if (exists("DIR1.BAK")) {
    const std::string backup = readFile("DIR1.BAK");
    EXPECT_TRUE(backup == original || backup == "EARLIER BACKUP\r\n") << context;
    struct stat listingInfo;
    struct stat backupInfo;
    if (stat("DIR1", &listingInfo) == 0 && stat("DIR1.BAK", &backupInfo) == 0) {
      EXPECT_NE(listingInfo.st_ino, backupInfo.st_ino) << context << ": a link made for the backup is removed again";
    }
  }
  for (const std::string& name : sandbox.files()) {
    EXPECT_TRUE(name == "DIR1" || name == "DIR1.BAK" || (name.starts_with("TMP") && name.ends_with(".$$$")))
        << context << ": " << name;
  }
  // Whatever a failed run did, it left nothing in the way of the next,
  // which keeps the backup as it is where the listing holds the new text.
  const std::string backupBefore = readFile("DIR1.BAK");
  const RunResult again = runVeskor(sandbox, {"DIR1"});
  EXPECT_EQ(again.status, 0) << context << ": the next run\n" << again.out;
  EXPECT_EQ(readFile("DIR1"), converted) << context << ": the next run";
  EXPECT_EQ(readFile("DIR1.BAK"), now == converted ? backupBefore : now) << context << ": the next run";
  return false;
}

TEST(FaultLoop, EveryCallOfEveryOperationFailing) {
  // Two buffers and more, so that flushes happen mid-pass.
  const std::string original = sampleListing(150000);
  const std::string converted = dosText(modelRun(original).converted);
  struct Plan {
    Op op;
    std::vector<int> errors;
  };
  const std::vector<int> ioErrors = {ENOSPC, EDQUOT, EIO, EFBIG, EACCES, EINVAL};
  const Plan plans[] = {
      {Op::kOpen, {EACCES, EMFILE, ENOSPC, EIO, EEXIST, EINTR}},
      {Op::kLock, {EWOULDBLOCK, ENOLCK, EINTR, EIO}},
      {Op::kRead, {EIO, EINTR, EINVAL}},
      {Op::kWrite, {ENOSPC, EDQUOT, EIO, EFBIG, EINTR}},
      {Op::kSync, {EIO, ENOSPC, EDQUOT, EINTR}},
      {Op::kClose, {EIO, EINTR}},
      {Op::kFstat, {EIO, EOVERFLOW}},
      {Op::kLstat, {EACCES, EIO}},
      {Op::kStat, {EACCES, EIO}},
      {Op::kFchmod, {EPERM}},
      {Op::kFchown, {EPERM}},
      {Op::kUnlink, {EACCES, EPERM, EIO, EISDIR}},
      {Op::kLink, {EPERM, EOPNOTSUPP, EEXIST, EXDEV, EACCES, EMLINK, EIO}},
      {Op::kRename, {EXDEV, EEXIST, EACCES, EIO, EINVAL}},
      {Op::kAllocate, {ENOMEM}},
      {Op::kCopyPermissions, {EPERM, EOPNOTSUPP}},
      {Op::kCopyAttributes, {EPERM, EOPNOTSUPP}},
      {Op::kFilesystemWritable, {EROFS, EIO}},
  };
  int runs = 0;
  int failedRuns = 0;
  for (const Plan& plan : plans) {
    for (const int error : plan.errors) {
      for (int nth = 1;; ++nth) {
        Sandbox sandbox;
        writeFile("DIR1", original);
        writeFile("DIR1.BAK", "EARLIER BACKUP\r\n");
        const Outcome outcome = runScripted(sandbox, [&](FakeSystem& fake) { fake.failCall(plan.op, nth, error); });
        ++runs;
        const std::string context =
            std::string(opName(plan.op)) + " call " + std::to_string(nth) + " failing with " + std::strerror(error);
        const bool completed = checkInvariants(sandbox, outcome, original, converted, context);
        if (!completed) ++failedRuns;
        if (outcome.hit && error == EINTR && plan.op != Op::kClose) {
          EXPECT_TRUE(completed) << context << ": EINTR is retried, not reported";
        }
        if (!outcome.hit) {
          EXPECT_TRUE(completed) << context;
          break;
        }
        ASSERT_LT(nth, 400) << context;
      }
    }
  }
  // Faults that stay: every call from the nth on fails, as on a disk that
  // has filled up or gone away.
  const Op lasting[] = {Op::kWrite, Op::kSync, Op::kOpen, Op::kRename, Op::kLink, Op::kUnlink, Op::kRead};
  for (const Op op : lasting) {
    for (int nth = 1;; ++nth) {
      Sandbox sandbox;
      writeFile("DIR1", original);
      writeFile("DIR1.BAK", "EARLIER BACKUP\r\n");
      const Outcome outcome = runScripted(sandbox, [&](FakeSystem& fake) { fake.failCall(op, nth, EIO, true); });
      ++runs;
      const std::string context = std::string(opName(op)) + " calls from " + std::to_string(nth) + " on failing";
      if (!checkInvariants(sandbox, outcome, original, converted, context)) ++failedRuns;
      if (!outcome.hit) break;
      ASSERT_LT(nth, 400) << context;
    }
  }
  // Where the listing can get no second name (hard links refused, as the
  // kernel refuses one of a file that is not ours to write), the other way
  // of keeping the backup, with each of its calls failing once.
  for (const Op op : {Op::kRename, Op::kExchange, Op::kLstat, Op::kStat, Op::kUnlink}) {
    for (int nth = 1;; ++nth) {
      Sandbox sandbox;
      writeFile("DIR1", original);
      writeFile("DIR1.BAK", "EARLIER BACKUP\r\n");
      const Outcome outcome = runScripted(sandbox, [&](FakeSystem& fake) {
        fake.failCall(Op::kLink, 1, EPERM, true);
        fake.failCall(op, nth, EIO);
      });
      ++runs;
      const std::string context =
          std::string("without hard links, ") + opName(op) + " call " + std::to_string(nth) + " failing";
      if (!checkInvariants(sandbox, outcome, original, converted, context)) ++failedRuns;
      if (!outcome.met(op)) break;
      ASSERT_LT(nth, 400) << context;
    }
  }
  const int faultRuns = runs;
  // Short writes, once and from the nth on: the platform writes the rest,
  // so the run completes all the same.
  for (const bool persistent : {false, true}) {
    for (int nth = 1;; ++nth) {
      Sandbox sandbox;
      writeFile("DIR1", original);
      writeFile("DIR1.BAK", "EARLIER BACKUP\r\n");
      const Outcome outcome = runScripted(sandbox, [&](FakeSystem& fake) { fake.shortenWrite(nth, persistent); });
      ++runs;
      const std::string context =
          std::string("write ") + (persistent ? "calls from " : "call ") + std::to_string(nth) + " cut short";
      EXPECT_TRUE(checkInvariants(sandbox, outcome, original, converted, context)) << context;
      if (!outcome.hit) break;
      ASSERT_LT(nth, 400) << context;
    }
  }
  std::printf("fault loop: %d runs, %d of them failed cleanly; %d with writes cut short\n", runs, failedRuns,
              runs - faultRuns);
  EXPECT_GT(failedRuns, runs / 3) << "the faults must reach the run";
}

}  // namespace
}  // namespace veskor::testing
