// The busy wait of construction's two opens: the shared countdown, the
// messages, ESC, other keys, and refusals that are not waited for.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/console.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/fake_system.h"
#include "support/listings.h"
#include "support/pass.h"
#include "updater/update_file.h"

namespace veskor::testing {
namespace {

// The updater constructed over DIR1 in a child, as a run constructs it,
// through a FakeSystem that script sets up, with standard input a terminal
// or not; the child ends with the updater's status. seen is the fake's
// report of it.
struct Construction {
  RunResult result;
  ExitReport seen;
};

// The fake lives in the child and is lost with it, so its counts come back through a file. That
// file lies in out, beside the work directory, where it cannot be mistaken for something the
// updater made. The script also runs in the child, so nothing it changes reaches this process.
Construction constructInChild(const Sandbox& sandbox, bool terminal, const std::function<void(FakeSystem&)>& script) {
  const std::string report = sandbox.root() + "/out/fake";
  Construction made;
  made.result = runInChild(sandbox, [&] {
    FakeSystem fake;
    fake.exitReport = report;
    fake.terminalInput = terminal;
    // Rows without a script pass nullptr, which makes an empty std::function; calling that would
    // throw.
    if (script) script(fake);
    int status = 0;
    {
      // The inner scope destroys the updater while the fake is still in place and before the
      // process ends. The status is copied out because it is needed after the updater is gone.
      UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
      status = updater.status();
    }
    platform::exitProcess(status);
  });
  made.seen = readExitReport(report);
  return made;
}

struct WaitCase {
  const char* what;
  std::function<void(FakeSystem&)> script;
  int status;  // -1: construction succeeds
  std::string out;
  std::string err;
  // One step of the countdown is 1000 ms. A full countdown shows the numbers 30 down to 0, which
  // is 31 steps and so 31000 ms, although the error message speaks of 30 seconds.
  long long clockMs;  // time spent in pauses
  bool listingThere = true;
  // Standard input a terminal: each wait switches single-key mode on and
  // back off, so rawChanges counts two a wait. Off a terminal it stays 0.
  bool terminal = false;
  int rawChanges = 0;
};

// Each row scripts refusals and keys, then checks status, both outputs, the time in pauses and the
// switches of single-key mode. The listing is opened before the temporary file, and both draw on
// one countdown: three refusals of DIR1 use up 30, 29 and 28, so a busy TMP1.$$$ begins at 27 and
// the total is still 31000 ms. EWOULDBLOCK, ETXTBSY and EBUSY are waited for; EACCES, EPERM,
// EROFS, EIO and a missing file end the construction at once.
TEST(BusyWait, Countdown) {
  const auto refused = [](const char* name, int times, int error) {
    // The closure copies its values because it runs later, in the child, when the parameters of
    // this call are gone. The same holds for the closures that both and key return.
    return [=](FakeSystem& f) { f.refuseOpens(name, times, error); };
  };
  // A count of 1000 stands for a file that stays busy, as a whole countdown makes no more than 31
  // attempts.
  const auto busy = [&](const char* name, int times) { return refused(name, times, EWOULDBLOCK); };
  // Joins two scripts into one that runs them in order. It can be nested, and so gives a row
  // several refusals and keys.
  const auto both = [](const std::function<void(FakeSystem&)>& a, const std::function<void(FakeSystem&)>& b) {
    return [=](FakeSystem& f) {
      a(f);
      b(f);
    };
  };
  // The time is in milliseconds on the fake's clock, counted from the start of the run, and so
  // decides in which step of the countdown the key arrives.
  const auto key = [](long long at, unsigned char k) { return [=](FakeSystem& f) { f.typeKey(at, k); }; };
  const std::string kAborted = "veskor: DIR1: aborted with ESC during the busy wait\n";
  // A key takes effect at the end of its step. ESC at 2500 falls in the third step, 2000 to 3000,
  // so the messages 30 to 28 are shown and the clock stops at 3000. At 30500 it falls in the last
  // step, which reads no key. When x and ESC both arrive at 500, the first step takes x and the
  // second takes ESC, hence 2000. Two waits on a terminal give four mode changes, and a refusal at
  // once gives none.
  const WaitCase cases[] = {
      {"a listing that stays busy", busy("DIR1", 1000), 5, busyMessages("DIR1", 30, 0) + kOpeningFailure,
       "DIR1: Permission denied\r\nveskor: DIR1: busy: held by another process for 30 seconds\n", 31000},
      {"a listing that stays busy, on a terminal", busy("DIR1", 1000), 5, busyMessages("DIR1", 30, 0) + kOpeningFailure,
       "DIR1: Permission denied\r\nveskor: DIR1: busy: held by another process for 30 seconds\n", 31000, true, true, 2},
      {"busy three times, then free", busy("DIR1", 3), -1, busyMessages("DIR1", 30, 28), "", 3000},
      {"then a temporary file that stays busy starts at 27", both(busy("DIR1", 3), busy("TMP1.$$$", 1000)), 5,
       busyMessages("DIR1", 30, 28) + busyMessages("TMP1.$$$", 27, 0) + kOpeningFailure,
       "TMP1.$$$: Permission denied\r\nveskor: DIR1: TMP1.$$$: busy: held by another process for 30 seconds\n", 31000},
      {"two waits on a terminal: single-key mode for each", both(busy("DIR1", 3), busy("TMP1.$$$", 1000)), 5,
       busyMessages("DIR1", 30, 28) + busyMessages("TMP1.$$$", 27, 0) + kOpeningFailure,
       "TMP1.$$$: Permission denied\r\nveskor: DIR1: TMP1.$$$: busy: held by another process for 30 seconds\n", 31000,
       true, true, 4},
      {"a free listing and a temporary file that stays busy", busy("TMP1.$$$", 1000), 5,
       busyMessages("TMP1.$$$", 30, 0) + kOpeningFailure,
       "TMP1.$$$: Permission denied\r\nveskor: DIR1: TMP1.$$$: busy: held by another process for 30 seconds\n", 31000},
      {"the listing takes all 30 steps: one attempt left for the temporary file",
       both(busy("DIR1", 30), busy("TMP1.$$$", 1000)), 5,
       busyMessages("DIR1", 30, 1) + busyMessages("TMP1.$$$", 0, 0) + kOpeningFailure,
       "TMP1.$$$: Permission denied\r\nveskor: DIR1: TMP1.$$$: busy: held by another process for 30 seconds\n", 31000},
      {"a file in use (ETXTBSY) is waited for", refused("DIR1", 2, ETXTBSY), -1, busyMessages("DIR1", 30, 29), "",
       2000},
      {"a busy file (EBUSY) is waited for", refused("DIR1", 2, EBUSY), -1, busyMessages("DIR1", 30, 29), "", 2000},
      {"a listing the user may not read (EACCES) is refused at once", refused("DIR1", 1000, EACCES), 5, kOpeningFailure,
       "DIR1: Permission denied\r\nveskor: DIR1: Permission denied\n", 0},
      {"a refusal at once leaves a terminal as it was", refused("DIR1", 1000, EACCES), 5, kOpeningFailure,
       "DIR1: Permission denied\r\nveskor: DIR1: Permission denied\n", 0, true, true, 0},
      {"an operation not permitted (EPERM) is refused at once", refused("DIR1", 1000, EPERM), 5, kOpeningFailure,
       "DIR1: Permission denied\r\nveskor: DIR1: Permission denied\n", 0},
      {"a temporary file on a read-only filesystem (EROFS) is refused at once", refused("TMP1.$$$", 1000, EROFS), 5,
       kOpeningFailure, "TMP1.$$$: Permission denied\r\nveskor: DIR1: TMP1.$$$: Permission denied\n", 0},
      {"no rights after a busy spell: the countdown stops there",
       both(busy("DIR1", 2), refused("TMP1.$$$", 1000, EACCES)), 5, busyMessages("DIR1", 30, 29) + kOpeningFailure,
       "TMP1.$$$: Permission denied\r\nveskor: DIR1: TMP1.$$$: Permission denied\n", 2000},
      {"no rights after a busy spell, on a terminal: the wait's mode is undone",
       both(busy("DIR1", 2), refused("TMP1.$$$", 1000, EACCES)), 5, busyMessages("DIR1", 30, 29) + kOpeningFailure,
       "TMP1.$$$: Permission denied\r\nveskor: DIR1: TMP1.$$$: Permission denied\n", 2000, true, true, 2},
      {"ESC during a middle step aborts", both(busy("DIR1", 1000), key(2500, 27)), 1,
       busyMessages("DIR1", 30, 28) + "\r\r\nProcess aborted\a\r\r\n", kAborted, 3000},
      {"ESC during the last step is not read", both(busy("DIR1", 1000), key(30500, 27)), 5,
       busyMessages("DIR1", 30, 0) + kOpeningFailure,
       "DIR1: Permission denied\r\nveskor: DIR1: busy: held by another process for 30 seconds\n", 31000},
      {"another key is taken and ignored, one key a step", both(busy("DIR1", 1000), both(key(500, 'x'), key(500, 27))),
       1, busyMessages("DIR1", 30, 29) + "\r\r\nProcess aborted\a\r\r\n", kAborted, 2000},
      {"on a terminal, ESC and then x 300 ms later abort", both(busy("DIR1", 1000), both(key(300, 27), key(600, 'x'))),
       1, busyMessages("DIR1", 30, 30) + "\r\r\nProcess aborted\a\r\r\n", kAborted, 1000, true, true, 2},
      {"on a terminal, ESC and x 20 ms apart are Alt-x, which does not abort",
       both(busy("DIR1", 3), both(key(300, 27), key(320, 'x'))), -1, busyMessages("DIR1", 30, 28), "", 3000, true, true,
       2},
      {"a missing listing is not waited for", nullptr, 2, kOpeningFailure,
       "DIR1: No such file or directory\r\nveskor: DIR1: No such file or directory\n", 0, false},
      {"a missing listing on a terminal", nullptr, 2, kOpeningFailure,
       "DIR1: No such file or directory\r\nveskor: DIR1: No such file or directory\n", 0, false, true, 0},
      {"a refusal other than 5 ends at once", [](FakeSystem& f) { f.refuseOpens("DIR1", 1000, EIO); }, 255,
       kOpeningFailure, "DIR1: Input/output error\r\nveskor: DIR1: Input/output error\n", 0},
  };
  for (const WaitCase& c : cases) {
    // Every row needs a fresh sandbox: it resets the run state, and it makes an empty work
    // directory current, which is what lets the plain name DIR1 work below.
    Sandbox sandbox;
    if (c.listingThere) writeFile("DIR1", "TEXT\n");
    const auto [result, seen] = constructInChild(sandbox, c.terminal, c.script);
    // A successful construction leaves status 0. The table writes it as -1 and it is translated
    // here, because a RunResult uses -1 for a child ended by a signal.
    EXPECT_EQ(result.status, c.status == -1 ? 0 : c.status) << c.what;
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(result.err, c.err) << c.what;
    EXPECT_EQ(seen.clockMs, c.clockMs) << c.what;
    EXPECT_EQ(seen.rawChanges, c.rawChanges) << c.what;
    // However the construction ends, the listing must keep its bytes. The check is skipped for
    // rows that start without one.
    if (exists("DIR1")) {
      EXPECT_EQ(readFile("DIR1"), "TEXT\n") << c.what;
    }
  }
}

// Checks that an arrow key pressed during a wait does not abort it. Three refusals give three
// steps, so the messages 30 to 28 and 3000 ms are expected, just as if no key had been typed.
TEST(BusyWait, TerminalIsInSingleKeyModeOnlyWhileWaiting) {
  Sandbox sandbox;
  writeFile("DIR1", "TEXT\n");
  const auto [result, seen] = constructInChild(sandbox, true, [](FakeSystem& fake) {
    fake.refuseOpens("DIR1", 3, EWOULDBLOCK);
    // An arrow key arrives as ESC [ A at once: one key, not ESC.
    fake.typeKey(500, 27);
    // These bytes carry the same time as the ESC before them, which is what marks the three as one
    // key. An ESC taken by itself would end the run with status 1 after the first step, at 1000
    // ms.
    fake.typeKey(500, '[');
    fake.typeKey(500, 'A');
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, busyMessages("DIR1", 30, 28));
  EXPECT_EQ(seen.clockMs, 3000);
  // The mode spans the whole wait. Switching it for each of the three steps would count 6.
  EXPECT_EQ(seen.rawChanges, 2) << "switched on for the wait and back off after it";
}

}  // namespace
}  // namespace veskor::testing
