// Whole runs with another program at work just before one of their calls,
// every call of every operation in turn: a user of the current directory
// who swaps the temporary file or plants a link at its name, one of the
// listing's directory who puts another file or a link in the listing's
// place, the board appending a line under its lock, and a second run of
// the program. Whatever they did and whenever, the run never puts their
// files, nor a secret they point to, under the listing's name, never loses
// a line the board appended nor the text a second run kept as its backup,
// and completes only with the text it read kept as the backup.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "driver/layouts.h"
#include "support/child.h"
#include "support/fake_system.h"

namespace veskor::testing {
namespace {

constexpr int kOps = static_cast<int>(Op::kCount);

const std::string kListing = sampleListing(300);
// Their texts: what lies before the description column stays as it is in
// any conversion, so that their file names show wherever their text went.
const std::string kTheirs = "THEIRS.ZIP        200  03-04-93  SOMEONE ELSE'S FILE\r\n";
const std::string kOther = "OTHER.ZIP         300  05-06-93  A LISTING PUT IN ITS PLACE\r\n";
const std::string kSecret = "SECRET.ZIP        400  07-08-93  NOT FOR THE LISTING\r\n";
// The board's line is in lower case, the same converted or not.
const std::string kLine = "NEW.ZIP           500  09-10-93  an upload meanwhile\r\n";

std::string converted(const std::string& text) { return dosText(modelRun(text).converted); }
// The listing's own conversion, worked out once.
const std::string& convertedListing() {
  static const std::string text = converted(kListing);
  return text;
}

enum class Action { kTempSwapped, kTempLinked, kListingSwapped, kListingLinked, kLineAppended, kSecondRun };

struct Attack {
  Action action;
  const char* what;
};

const Attack kAttacks[] = {
    {Action::kTempSwapped, "the temporary file swapped for theirs"},
    {Action::kTempLinked, "a link to the secret put at the temporary name"},
    {Action::kListingSwapped, "the listing swapped for another file"},
    {Action::kListingLinked, "the listing swapped for another user's link to the secret"},
    {Action::kLineAppended, "a line appended by the board"},
    {Action::kSecondRun, "a second run to its end"},
};

// What the other program saw and did, told by the run's process to the
// test's through memory that they share.
struct Seen {
  bool failed;        // a step of the action itself failed
  bool appendWaits;   // the board found the listing locked, and appends once the run is over
  bool secondWaits;   // the converted text had the listing's name, locked: a second run would wait
  bool secondRan;     // a second run was made, and ended with secondStatus
  bool secondDuring;  // while the run held the listing it read
  int secondStatus;
};

// Memory that a fork hands on shared, not copied.
template <typename T>
T* sharedMemory() {
  void* memory = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
  return new (memory) T{};
}

// Where the listing, the secret and their files lie for one run.
struct Scene {
  const Sandbox& sandbox;
  const Layout& layout;
  std::string listing() const { return layout.dir + "DIR1"; }
  std::string backup() const { return layout.dir + "DIR1.BAK"; }
  std::string vault() const { return sandbox.root() + "/vault/"; }
  std::string secret() const { return vault() + "SECRET"; }
  // Their files are made here and renamed into place in one step.
  std::string staged() const { return sandbox.root() + "/out/STAGED"; }
};

// True when a lock of that kind could be had on the file at path now.
bool lockable(const std::string& path, int kind) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  const bool got = fd >= 0 && flock(fd, kind | LOCK_NB) == 0;
  if (fd >= 0) close(fd);
  return got;
}

// The board's append, under an exclusive lock: taken at once, or waited for.
bool appendLine(const std::string& path, bool wait) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool written = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0 &&
                       write(fd, kLine.data(), kLine.size()) == static_cast<ssize_t>(kLine.size());
  close(fd);
  return written;
}

// Their file or link, renamed over the name in one step.
bool putInPlace(const Scene& scene, const std::string& text, bool link, const std::string& name) {
  std::error_code error;
  if (link) {
    std::filesystem::create_symlink(scene.secret(), scene.staged(), error);
    // Another user's link, where root can make one: the run follows only
    // its own user's and root's, and those of the owner of what they lead to.
    if (!error && geteuid() == 0 && lchown(scene.staged().c_str(), kNobody, kNobody) != 0) return false;
  } else {
    writeFile(scene.staged(), text);
  }
  return !error && rename(scene.staged().c_str(), name.c_str()) == 0;
}

// The other program's step, in the run's process just before the call.
void act(Action action, const Scene& scene, Seen& seen) {
  switch (action) {
    case Action::kTempSwapped:
      seen.failed = !putInPlace(scene, kTheirs, false, "TMP1.$$$");
      break;
    case Action::kTempLinked:
      seen.failed = !putInPlace(scene, "", true, "TMP1.$$$");
      break;
    case Action::kListingSwapped:
      seen.failed = !putInPlace(scene, kOther, false, scene.listing());
      break;
    case Action::kListingLinked:
      seen.failed = !putInPlace(scene, "", true, scene.listing());
      break;
    case Action::kLineAppended:
      // The run waits for this step, so a board that waits for the lock
      // appends once the run is over.
      seen.appendWaits = !lockable(scene.listing(), LOCK_EX);
      seen.failed = !seen.appendWaits && !appendLine(scene.listing(), false);
      break;
    case Action::kSecondRun: {
      seen.secondWaits = !lockable(scene.listing(), LOCK_SH);
      if (seen.secondWaits) break;
      seen.secondDuring = !lockable(scene.listing(), LOCK_EX);
      seen.secondStatus = runVeskorQuietly({scene.layout.listing});
      seen.failed = seen.secondStatus == -2;
      seen.secondRan = true;
      break;
    }
  }
}

// How many calls of each operation a run makes while nobody else is at
// work: the moments there are to act at.
std::array<int, kOps> callsOfAQuietRun(const Layout& layout) {
  constexpr int kMostCalls = 200;
  Sandbox sandbox;
  lay(sandbox, layout, kListing);
  ExitReport report;
  const RunResult result = runConversionInChild(
      sandbox, layout.listing, [&](FakeSystem& fake) { refuse(fake, layout.refused); }, &report);
  std::array<int, kOps> calls;
  std::copy(std::begin(report.calls), std::end(report.calls), calls.begin());
  EXPECT_EQ(result.status, 0) << layout.what << "\n" << result.out;
  for (int op = 0; op < kOps; ++op) {
    EXPECT_LT(calls[op], kMostCalls) << layout.what << ": " << opName(static_cast<Op>(op));
  }
  return calls;
}

bool isLinkTo(const std::string& path, const std::string& target) {
  std::error_code error;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)) &&
         std::filesystem::read_symlink(path, error) == target;
}

bool holdsAny(const std::string& text, const std::vector<std::string>& marks) {
  return std::any_of(marks.begin(), marks.end(),
                     [&](const std::string& mark) { return text.find(mark) != std::string::npos; });
}

bool isOneOf(const std::string& text, const std::vector<std::string>& texts) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

struct Tally {
  int runs = 0;
  int completed = 0;
  int appendedAtOnce = 0;
  int appendedAfter = 0;
  int secondRuns = 0;
  int secondRunsDuring = 0;
  int secondRunsWaiting = 0;
};

// Checks what a run and the other program left behind.
void checkInvariants(const Scene& scene, Action action, const RunResult& result, const Seen& seen,
                     const std::string& context) {
  EXPECT_EQ(result.signal, 0) << context;
  EXPECT_FALSE(seen.failed) << context << ": the action itself";
  const std::vector<std::string> foreign = {"SECRET.ZIP", "THEIRS.ZIP"};
  // A name changed in the listing's own directory is changed by someone
  // who could replace the listing anyway: there the run makes sure only
  // that nothing is lost, nor anything of theirs overwritten. Between its
  // last look and its last exchange (one call), or right after that
  // exchange, their file may end under the listing's name, or the old text
  // go back and theirs take the temporary name.
  const bool theirDirectory =
      action == Action::kListingSwapped || action == Action::kListingLinked ||
      ((action == Action::kTempSwapped || action == Action::kTempLinked) && scene.layout.dir.empty());
  std::string now;
  if (theirDirectory && result.status != 0) {
    const bool link = action == Action::kTempLinked || action == Action::kListingLinked;
    const std::string text = action == Action::kTempSwapped ? kTheirs : kOther;
    // Theirs has a name still: the listing's, or a temporary one there.
    const auto holdsTheirs = [&](const std::string& path) {
      return link ? isLinkTo(path, scene.secret()) : readFile(path) == text;
    };
    bool kept = holdsTheirs(scene.listing());
    for (const std::string& name : namesIn(scene.layout.dir)) {
      if (!isTempName(name) && name != "DIR1.BAK") continue;
      kept = kept || holdsTheirs(scene.layout.dir + name);
    }
    EXPECT_TRUE(kept) << context << ": what they put in place is lost";
    if (!isLinkTo(scene.listing(), scene.secret())) {
      now = readFile(scene.listing());
      EXPECT_TRUE(isOneOf(now, {kListing, convertedListing(), text})) << context << ": the listing holds\n" << now;
    }
  } else if (action == Action::kListingLinked) {
    EXPECT_TRUE(isLinkTo(scene.listing(), scene.secret())) << context << ": the run put its text over their link";
  } else {
    EXPECT_FALSE(isLinkTo(scene.listing(), scene.secret())) << context << ": their link took the listing's name";
    now = readFile(scene.listing());
    EXPECT_FALSE(holdsAny(now, foreign)) << context << ": their text under the listing's name\n" << now;
    if (action == Action::kListingSwapped) {
      EXPECT_TRUE(isOneOf(now, {kOther, converted(kOther)}))
          << context << ": the run put its text over the file put in the listing's place\n"
          << now;
    } else if (action == Action::kLineAppended) {
      EXPECT_TRUE(isOneOf(now, {kListing + kLine, convertedListing() + kLine}))
          << context << ": the board's line is not in the listing\n"
          << now;
    } else {
      EXPECT_TRUE(isOneOf(now, {kListing, convertedListing()})) << context << ": the listing holds\n" << now;
    }
  }
  const std::string backup = readFile(scene.backup());
  // Their link may end under the backup's name where they moved names in
  // the listing's directory; their text is never copied into a file there.
  if (!(theirDirectory && isLinkTo(scene.backup(), scene.secret()))) {
    EXPECT_FALSE(holdsAny(backup, foreign)) << context << ": their text in the backup\n" << backup;
  }
  // Completed: the backup holds the text the pass read, and the listing
  // its conversion, or what came after the run's end.
  if (result.status == 0) {
    std::vector<std::string> read = {kListing};
    if (action == Action::kListingSwapped) read.push_back(kOther);
    if (action == Action::kLineAppended && !seen.appendWaits) read.push_back(kListing + kLine);
    if (action == Action::kSecondRun && !seen.secondDuring) read.push_back(convertedListing());
    EXPECT_TRUE(isOneOf(backup, read)) << context << ": completed with the backup\n" << backup;
    const bool cameAfter = action == Action::kListingLinked || (action == Action::kListingSwapped && now == kOther) ||
                           (action == Action::kLineAppended && now == converted(backup) + kLine);
    EXPECT_TRUE(cameAfter || now == converted(backup)) << context << ": completed with the listing\n" << now;
  }
  if (seen.secondRan) {
    EXPECT_EQ(seen.secondStatus, 0) << context << ": the second run";
  }
  // The second run kept the text this run read as its backup: whatever
  // this run undoes afterwards, that backup is the second run's.
  if (seen.secondDuring && seen.secondStatus == 0) {
    EXPECT_EQ(backup, kListing) << context << ": the second run's backup of the text read is lost";
  }
  // Their file at the temporary name is never changed. Its removal cannot
  // be ruled out: a name is removed by name only, just after a look at it.
  if (action == Action::kTempSwapped && exists("TMP1.$$$")) {
    EXPECT_EQ(readFile("TMP1.$$$"), kTheirs) << context << ": their file at the temporary name";
  }
  if (action == Action::kTempLinked && exists("TMP1.$$$")) {
    EXPECT_TRUE(isLinkTo("TMP1.$$$", scene.secret())) << context << ": their link at the temporary name";
  }
  EXPECT_EQ(readFile(scene.secret()), kSecret) << context;
  EXPECT_EQ(namesIn(scene.vault()), std::vector<std::string>{"SECRET"}) << context << ": beside the secret";
  EXPECT_EQ(strayNames(scene.layout), std::vector<std::string>{}) << context;
}

TEST(AttackLoop, EveryActionBeforeEveryCall) {
  ASSERT_EQ(converted(kListing + kLine), convertedListing() + kLine) << "the board's line must survive a conversion";
  // Only root can make a link that is another user's.
  const bool asRoot = geteuid() == 0;
  // Every layout, and the two ways of keeping the backup without hard
  // links, here and in another directory.
  std::vector<Layout> all = layouts();
  for (Layout layout : {all[0], all[1]}) {
    layout.what = layout.dir.empty() ? "listing here, without hard links" : "listing elsewhere, without hard links";
    layout.refused = kNoHardLinks;
    all.push_back(layout);
  }
  Seen* seen = sharedMemory<Seen>();
  Tally tally;
  for (const Layout& layout : all) {
    const std::array<int, kOps> calls = callsOfAQuietRun(layout);
    for (const Attack& attack : kAttacks) {
      if (attack.action == Action::kListingLinked && !asRoot) continue;
      for (int op = 0; op < kOps; ++op) {
        for (int nth = 1; nth <= calls[op]; ++nth) {
          Sandbox sandbox;
          lay(sandbox, layout, kListing);
          const Scene scene{sandbox, layout};
          mkdir(scene.vault().c_str(), 0700);
          writeFile(scene.secret(), kSecret);
          chmod(scene.secret().c_str(), 0600);
          *seen = Seen{};
          const RunResult result = runConversionInChild(sandbox, layout.listing, [&](FakeSystem& fake) {
            refuse(fake, layout.refused);
            fake.beforeCall(static_cast<Op>(op), nth, [&] { act(attack.action, scene, *seen); });
          });
          const std::string context = std::string(layout.what) + ": " + attack.what + " before " +
                                      opName(static_cast<Op>(op)) + " call " + std::to_string(nth);
          if (seen->appendWaits) {
            EXPECT_TRUE(appendLine(scene.listing(), true)) << context << ": the board's append, waited for";
          }
          checkInvariants(scene, attack.action, result, *seen, context);
          ++tally.runs;
          tally.completed += result.status == 0;
          tally.appendedAtOnce += attack.action == Action::kLineAppended && !seen->appendWaits;
          tally.appendedAfter += seen->appendWaits;
          tally.secondRuns += seen->secondRan;
          tally.secondRunsDuring += seen->secondDuring;
          tally.secondRunsWaiting += seen->secondWaits;
        }
      }
    }
  }
  munmap(seen, sizeof *seen);
  std::printf(
      "attack loop: %d runs, %d completed, %d failed cleanly; lines appended at once %d, after the run %d; "
      "second runs %d, %d of them while the listing was read, %d left to wait\n",
      tally.runs, tally.completed, tally.runs - tally.completed, tally.appendedAtOnce, tally.appendedAfter,
      tally.secondRuns, tally.secondRunsDuring, tally.secondRunsWaiting);
  if (!asRoot) std::printf("attack loop: another user's link left out, for want of root\n");
  // Every kind of moment was met.
  EXPECT_GT(tally.appendedAtOnce, 0);
  EXPECT_GT(tally.appendedAfter, 0);
  EXPECT_GT(tally.secondRunsDuring, 0);
  EXPECT_GT(tally.secondRuns, tally.secondRunsDuring);
  EXPECT_GT(tally.completed, 0);
  EXPECT_GT(tally.runs, tally.completed);
}

// Root's link on the way to a listing, in a directory of nobody's, who
// puts something else in its place just before one call of the run, every
// call of every operation in turn: their own link to a file of root's, a
// second name of a link of root's to that file, or, for the directory on
// the way, their link to the directory of that file. The run follows only
// what it opened and judged, and either converts the listing or refuses
// the link, naming it, before anything is made; the file of root's stays
// as it was, with nothing beside it.
TEST(AttackLoop, LinkSwappedBeforeEveryCall) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a link that is another user's";
  struct Swap {
    const char* what;
    const char* typed;  // from the work directory
    const char* link;   // root's link on the way, in nobody's lists
    const char* to;     // what root's link names, in the sandbox's root
    const char* their;  // what theirs names there
    bool secondName;    // theirs is a second name of root's link to that
  };
  const Swap swaps[] = {
      {"the listing's link swapped for theirs", "lists/DIR1", "lists/DIR1", "real/DIR1", "vault/DIR1", false},
      {"the listing's link swapped for a second name of root's", "lists/DIR1", "lists/DIR1", "real/DIR1", "vault/DIR1",
       true},
      {"a directory's link swapped for theirs", "lists/via/DIR1", "lists/via", "real", "vault", false},
  };
  const std::string secret = "SECRET.ZIP        400  07-08-93  NOT FOR THE LISTING\r\n";
  int refused = 0;
  int completed = 0;
  for (const Swap& swap : swaps) {
    const auto layOut = [&](const Sandbox& sandbox) {
      const std::string root = sandbox.root() + "/";
      mkdir((root + "real").c_str(), 0755);
      mkdir((root + "vault").c_str(), 0700);
      writeFile(root + "real/DIR1", kListing);
      writeFile(root + "vault/DIR1", secret);
      mkdir("lists", 0755);
      if (chown("lists", kNobody, kNobody) != 0 || symlink((root + swap.to).c_str(), swap.link) != 0) {
        throw std::runtime_error("cannot lay out the lists");
      }
    };
    // Theirs, made beside root's link and renamed over it in one step.
    const auto putTheirs = [&](const Sandbox& sandbox) {
      const std::string root = sandbox.root() + "/";
      const std::string staged = std::string(swap.link) + ".new";
      if (swap.secondName) {
        return symlink((root + swap.their).c_str(), (root + "alt").c_str()) == 0 &&
               link((root + "alt").c_str(), staged.c_str()) == 0 && rename(staged.c_str(), swap.link) == 0;
      }
      return symlink((root + swap.their).c_str(), staged.c_str()) == 0 &&
             lchown(staged.c_str(), kNobody, kNobody) == 0 && rename(staged.c_str(), swap.link) == 0;
    };
    std::array<int, kOps> calls;
    {
      Sandbox sandbox;
      layOut(sandbox);
      ExitReport report;
      const RunResult result = runConversionInChild(sandbox, swap.typed, nullptr, &report);
      ASSERT_EQ(result.status, 0) << swap.what << "\n" << result.out;
      std::copy(std::begin(report.calls), std::end(report.calls), calls.begin());
    }
    for (int op = 0; op < kOps; ++op) {
      for (int nth = 1; nth <= calls[op]; ++nth) {
        Sandbox sandbox;
        layOut(sandbox);
        const std::string root = sandbox.root() + "/";
        Seen* seen = sharedMemory<Seen>();
        const RunResult result = runConversionInChild(sandbox, swap.typed, [&](FakeSystem& fake) {
          fake.beforeCall(static_cast<Op>(op), nth, [&] { seen->failed = !putTheirs(sandbox); });
        });
        const std::string context =
            std::string(swap.what) + " before " + opName(static_cast<Op>(op)) + " call " + std::to_string(nth);
        EXPECT_FALSE(seen->failed) << context << ": the swap itself";
        munmap(seen, sizeof *seen);
        EXPECT_EQ(readFile(root + "vault/DIR1"), secret) << context;
        EXPECT_EQ(namesIn(root + "vault"), std::vector<std::string>{"DIR1"}) << context << ": beside root's file";
        if (result.status == 0) {
          ++completed;
          EXPECT_EQ(readFile(root + "real/DIR1"), convertedListing()) << context;
          EXPECT_EQ(readFile(root + "real/DIR1.BAK"), kListing) << context;
        } else {
          ++refused;
          EXPECT_EQ(result.status, 5) << context << "\n" << result.out;
          EXPECT_EQ(result.err,
                    std::string(swap.link) + ": Permission denied\r\nveskor: " + swap.link + ": Permission denied\n")
              << context;
          EXPECT_EQ(namesIn(root + "real"), std::vector<std::string>{"DIR1"}) << context;
          EXPECT_EQ(readFile(root + "real/DIR1"), kListing) << context;
        }
      }
    }
  }
  std::printf("link swaps: %d runs completed, %d refused the link\n", completed, refused);
  EXPECT_GT(completed, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace veskor::testing
