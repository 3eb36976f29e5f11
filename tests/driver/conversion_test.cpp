// Whole runs with one system call failing, with the listing here, in
// another directory where the temporary file gets a second name beside it,
// and where only a copy can get there: whatever fails, the listing's name
// holds the whole old text or the whole new one, and the exit status is 0
// exactly when the run completed.
#include "driver/conversion.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/layouts.h"
#include "support/child.h"
#include "support/fake_system.h"

namespace veskor::testing {
namespace {

struct Outcome {
  RunResult result;
  int hit = 0;  // the operations whose faults were met, bit 1 << Op each
  bool met(Op op) const { return faultMet(hit, op); }
};

// The whole run in a child process, with the faults that script sets.
Outcome runScripted(const Sandbox& sandbox, const Layout& layout, const std::function<void(FakeSystem&)>& script) {
  ExitReport report;
  Outcome outcome;
  outcome.result = runConversionInChild(sandbox, layout.listing, script, &report);
  outcome.hit = report.hit;
  return outcome;
}

// Checks what a run left behind. Returns true when the run completed.
// With renamesOnly the listing's name may be missing where the message
// says where the previous text is.
bool checkInvariants(const Sandbox& sandbox, const Layout& layout, const Outcome& outcome, const std::string& original,
                     const std::string& converted, const std::string& context, bool renamesOnly = false) {
  const RunResult& result = outcome.result;
  const std::string listing = layout.dir + "DIR1";
  const std::string backupName = layout.dir + "DIR1.BAK";
  EXPECT_EQ(result.signal, 0) << context;
  // No temporary file is left unless a message names it.
  EXPECT_EQ(unnamedTemps(layout, result.out, result.err), std::vector<std::string>{})
      << context << "\n"
      << result.out.substr(result.out.size() - std::min<std::size_t>(result.out.size(), 200)) << "\n"
      << result.err;
  const std::string now = readFile(listing);
  if (result.status == 0) {
    EXPECT_TRUE(now == converted) << context << ": the listing's name holds the converted text";
    EXPECT_TRUE(readFile(backupName) == original) << context << ": the backup holds the old text";
    EXPECT_TRUE(result.out.ends_with("PROCESS COMPLETE!")) << context;
    EXPECT_EQ(countOf(result.out, "Error"), 0) << context;
    // Where the last step swapped the names of the converted text and the
    // listing, the old text under the temporary name is a second name of
    // the backup; the earlier backup is under another. A failure to look
    // at them or remove them afterwards leaves them, and nothing else.
    for (const std::string& name : namesIn(layout.dir)) {
      EXPECT_TRUE(name == "DIR1" || name == "DIR1.BAK" || readFile(layout.dir + name) == kEarlierBackup ||
                  sameFile(layout.dir + name, backupName))
          << context << ": " << name << " left behind";
    }
    // Once the converted text has a name beside the listing, the one in the
    // current directory is only removed: the converted text under a
    // temporary name, and nothing else.
    if (!layout.dir.empty()) {
      for (const std::string& name : sandbox.files()) {
        EXPECT_TRUE(isTempName(name) && readFile(name) == converted) << context << ": " << name << " left behind";
      }
    }
    return true;
  }
  const std::string said = context + "\n" +
                           result.out.substr(result.out.size() - std::min<std::size_t>(result.out.size(), 300)) +
                           result.err;
  // A failed run: one message, and the old text under the listing's name,
  // unless only the final sync of the directory failed, or two faults kept
  // the names from going back and the message says where the texts are.
  EXPECT_EQ(countOf(result.out, "Error"), 1) << said << "\n" << result.out;
  const bool onlySyncFailed = result.out.find("syncing directory") != std::string::npos;
  bool previousMoved = false;
  bool backupSaid = false;
  // Where the message says a text is, it is: the name is said from the
  // current directory.
  for (const auto& [what, name] : placesSaid(result.out)) {
    const std::string& text =
        what == "converted text" ? converted : (what == "earlier backup" ? kEarlierBackup : original);
    EXPECT_TRUE(readFile(name) == text) << said << ": the " << what << " is not in " << name;
    previousMoved = previousMoved || what == "previous text";
    backupSaid = backupSaid || name == backupName || what == "earlier backup";
  }
  if (previousMoved) {
    EXPECT_TRUE(exists(listing) ? now == converted : renamesOnly) << said << ": the listing's name";
  } else {
    EXPECT_TRUE(exists(listing)) << said << ": the listing's name never disappears";
    EXPECT_TRUE(now == (onlySyncFailed ? converted : original)) << said << ": the listing's name";
  }
  // The earlier backup is kept whatever fails, unless the old text has
  // taken its place, or a message says where it is.
  if (!backupSaid) {
    EXPECT_TRUE(readFile(backupName) == (onlySyncFailed ? original : kEarlierBackup)) << said << ": the backup";
    EXPECT_FALSE(sameFile(listing, backupName)) << said << ": a link made for the backup is removed again";
  }
  EXPECT_EQ(strayNames(layout), std::vector<std::string>{}) << context;
  if (!exists(listing)) return false;
  // Whatever a failed run did, it left nothing in the way of the next,
  // which keeps the backup as it is where the listing holds the new text.
  const std::string backupBefore = readFile(backupName);
  const RunResult again = runVeskor(sandbox, {layout.listing});
  EXPECT_EQ(again.status, 0) << context << ": the next run\n" << again.out;
  EXPECT_TRUE(readFile(listing) == converted) << context << ": the next run's converted text";
  EXPECT_TRUE(readFile(backupName) == (now == converted ? backupBefore : now)) << context << ": the next run's backup";
  return false;
}

// What the filesystem refuses throughout, beside the layout's refusals:
// each takes the replacement to another strategy.
struct Filesystem {
  const char* what;  // for the context, "" for one that refuses nothing
  std::vector<Refusal> refused;
};
const Filesystem kEveryChange = {"", {}};
// Hard links refused, as on FAT or by a kernel that refuses a link of a
// file not ours to write: names are exchanged.
const Filesystem kNoLinks = {", without hard links", kNoHardLinks};
// Exchanges refused, as on NFS: links and renames.
const Filesystem kNoExchanges = {", without exchanges", {{Op::kExchange, EINVAL}}};
// Neither: renames only.
const Filesystem kRenamesOnly = {", with renames only",
                                 {{Op::kLink, EPERM}, {Op::kLinkOpenFile, EPERM}, {Op::kExchange, EINVAL}}};

// One fault put on every call of an operation in turn.
struct Sweep {
  Op op;
  int error;
  bool persistent;  // from the nth call on, as on a disk that has filled up or gone away
  const Filesystem* filesystem = &kEveryChange;
};

// A failure that the run must take in its stride, by another way, where
// it meets the first call of the operation: no /proc, another mount or no
// hard links for the arrival's link (a copy), no hard links for the
// backup's link (exchanges), no exchange (links and renames), no rename
// without replacing (a look and a rename, where there are no links).
bool fallsBack(Op op, int error) {
  switch (op) {
    case Op::kLinkOpenFile:
      return error == ENOENT || error == EXDEV || error == EPERM || error == EOPNOTSUPP || error == EEXIST;
    case Op::kLink:
      return error == EPERM || error == EOPNOTSUPP || error == EEXIST;
    case Op::kExchange:
    case Op::kRename:
      return error == EINVAL;
    default:
      return false;
  }
}

std::vector<Sweep> sweeps() {
  struct Plan {
    Op op;
    std::vector<int> errors;
  };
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
      {Op::kReadLink, {EIO, ENOMEM, EACCES}},
      {Op::kFchown, {EPERM}},
      {Op::kMayWrite, {EACCES, EROFS, EIO}},
      {Op::kUnlink, {EACCES, EPERM, EIO, EISDIR}},
      {Op::kLink, {EPERM, EOPNOTSUPP, EEXIST, EXDEV, EACCES, EMLINK, EIO}},
      // No /proc, another mount after all and no hard links end in a copy;
      // a name taken meanwhile in the next name; the rest in a message.
      {Op::kLinkOpenFile, {ENOENT, EXDEV, EPERM, EOPNOTSUPP, EEXIST, EACCES, EMLINK, ENOSPC, EIO}},
      {Op::kExchange, {EINVAL, EXDEV, EACCES, EIO}},
      {Op::kAllocate, {ENOMEM}},
      {Op::kCopyPermissions, {EPERM, EOPNOTSUPP}},
      {Op::kCopyAttributes, {EPERM, EOPNOTSUPP}},
      {Op::kFilesystemWritable, {EROFS, EIO}},
  };
  std::vector<Sweep> all;
  for (const Plan& plan : plans) {
    for (const int error : plan.errors) all.push_back({plan.op, error, false});
  }
  for (const Op op :
       {Op::kWrite, Op::kSync, Op::kOpen, Op::kExchange, Op::kLink, Op::kLinkOpenFile, Op::kUnlink, Op::kRead}) {
    all.push_back({op, EIO, true});
  }
  // The other strategies, with each of their calls failing once, and from
  // the nth on.
  const Plan others[] = {
      {Op::kRename, {EXDEV, EEXIST, EACCES, EIO, EINVAL}},
      {Op::kExchange, {EINVAL, EIO}},
      {Op::kLink, {EIO}},
      {Op::kLstat, {EIO}},
      {Op::kStat, {EIO}},
      {Op::kUnlink, {EACCES, EIO}},
  };
  for (const Filesystem* filesystem : {&kNoLinks, &kNoExchanges, &kRenamesOnly}) {
    for (const Plan& plan : others) {
      for (const int error : plan.errors) all.push_back({plan.op, error, false, filesystem});
      all.push_back({plan.op, EIO, true, filesystem});
    }
  }
  return all;
}

// A fault put on the nth call of op, and what a report says of the run:
// before, nth, after.
struct CallFault {
  Op op;
  std::function<void(FakeSystem&, int nth)> put;
  std::string before;
  std::string after;
};

// Runs the whole run with the fault on the nth call, for nth from 1 on,
// each time in a sandbox of its own with the listing where the layout puts
// it and refused refused throughout, and hands each run to check with what
// a report says of it. The sweep ends with the first run that no longer
// meets the fault, there being no nth call; one past 400 calls fails.
void sweepCalls(const CallFault& fault, const Layout& layout, const std::vector<Refusal>& refused,
                const std::string& original,
                const std::function<void(const Sandbox&, const Outcome&, const std::string&, int nth)>& check) {
  for (int nth = 1;; ++nth) {
    Sandbox sandbox;
    lay(sandbox, layout, original);
    const Outcome outcome = runScripted(sandbox, layout, [&](FakeSystem& fake) {
      refuse(fake, refused);
      fault.put(fake, nth);
    });
    const std::string context = fault.before + std::to_string(nth) + fault.after;
    check(sandbox, outcome, context, nth);
    if (!outcome.met(fault.op)) return;
    ASSERT_LT(nth, 400) << context;
  }
}

TEST(FaultLoop, EveryCallOfEveryOperationFailing) {
  // Two buffers and more, so that flushes happen mid-pass.
  const std::string original = sampleListing(150000);
  const std::string converted = dosText(modelRun(original).converted);
  int runs = 0;
  int failedRuns = 0;
  int reached = 0;  // the operations whose faults were met in some run, bit 1 << Op each
  for (const Layout& layout : layouts()) {
    for (const Sweep& sweep : sweeps()) {
      std::vector<Refusal> refused = layout.refused;
      const std::vector<Refusal>& more = sweep.filesystem->refused;
      refused.insert(refused.end(), more.begin(), more.end());
      // An operation that is refused throughout has no call left to fail.
      if (std::any_of(refused.begin(), refused.end(), [&](const Refusal& r) { return r.op == sweep.op; })) continue;
      const CallFault fault{
          sweep.op, [&](FakeSystem& fake, int nth) { fake.failCall(sweep.op, nth, sweep.error, sweep.persistent); },
          std::string(layout.what) + sweep.filesystem->what + ": " + opName(sweep.op) +
              (sweep.persistent ? " calls from " : " call "),
          std::string(" failing with ") + std::strerror(sweep.error)};
      const auto check = [&](const Sandbox& sandbox, const Outcome& outcome, const std::string& context, int nth) {
        ++runs;
        reached |= outcome.hit;
        const bool completed =
            checkInvariants(sandbox, layout, outcome, original, converted, context, sweep.filesystem == &kRenamesOnly);
        if (!completed) ++failedRuns;
        if (outcome.met(sweep.op) && sweep.error == EINTR && sweep.op != Op::kClose) {
          EXPECT_TRUE(completed) << context << ": EINTR is retried, not reported";
        }
        // A rename without replacing falls back where only renames are made.
        const bool fallback =
            fallsBack(sweep.op, sweep.error) && (sweep.op != Op::kRename || sweep.filesystem == &kRenamesOnly);
        if (outcome.met(sweep.op) && nth == 1 && !sweep.persistent && fallback) {
          EXPECT_TRUE(completed) << context << ": the fallback completes the run";
        }
        // The last run, past the calls there are, meets no fault.
        if (!outcome.met(sweep.op)) {
          EXPECT_TRUE(completed) << context;
        }
      };
      ASSERT_NO_FATAL_FAILURE(sweepCalls(fault, layout, refused, original, check));
    }
  }
  const int faultRuns = runs;
  // A call that no layout makes would be swept in vain.
  for (const Sweep& sweep : sweeps()) EXPECT_TRUE(faultMet(reached, sweep.op)) << opName(sweep.op) << " never failed";
  // Short writes, once and from the nth on: the platform writes the rest,
  // so the run completes all the same.
  for (const Layout& layout : layouts()) {
    for (const bool persistent : {false, true}) {
      const CallFault fault{Op::kWrite, [&](FakeSystem& fake, int nth) { fake.shortenWrite(nth, persistent); },
                            std::string(layout.what) + ": write " + (persistent ? "calls from " : "call "),
                            " cut short"};
      const auto check = [&](const Sandbox& sandbox, const Outcome& outcome, const std::string& context, int) {
        ++runs;
        EXPECT_TRUE(checkInvariants(sandbox, layout, outcome, original, converted, context)) << context;
      };
      ASSERT_NO_FATAL_FAILURE(sweepCalls(fault, layout, layout.refused, original, check));
    }
  }
  std::printf("fault loop: %d runs, %d of them failed cleanly; %d with writes cut short\n", runs, failedRuns,
              runs - faultRuns);
  EXPECT_GT(failedRuns, runs / 3) << "the faults must reach the run";
}

}  // namespace
}  // namespace veskor::testing
