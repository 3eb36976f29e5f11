// Every strategy of the replacement, every step of each failing, and every
// inverse of the steps before it failing as well, through the scripted
// System: the names each case leaves, its console message and its line on
// standard error. The listing lies in the current directory, so the
// converted text is TMP1.$$$ and the run's fresh names TMP2.$$$ on.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/layouts.h"
#include "support/child.h"
#include "support/fake_system.h"
#include "support/listings.h"

namespace veskor::testing {
namespace {

using Script = std::function<void(FakeSystem&)>;
// Every file of the work directory and what it holds.
using Files = std::map<std::string, std::string>;

// The old text, written to DIR1 before each run. After a completed run it is expected in DIR1.BAK.
const std::string kX = kListing;
// What a completed run leaves in DIR1. After a failed step it is expected under whatever name the
// message gives for the converted text.
const std::string kNew = kConverted;
// The text DIR1.BAK starts with, unless a case sets withoutBackup. It must outlast every failed
// run, either in DIR1.BAK or under a temporary name that the message gives.
const std::string kE = kEarlierBackup;
// The listing after appendBefore has fired. A hard link is a second name of the same file, so
// where one was made before the append, that name shows the longer text as well.
const std::string kAppendedText = kListing + kAppended;

// The nth call of op fails with EIO.
Script fail(Op op, int nth) {
  // Only this one call fails and later calls of op go through. That is how a case can fail a step
  // and still let its inverse succeed.
  return [op, nth](FakeSystem& fake) { fake.failCall(op, nth, EIO); };
}
// Lengthens DIR1 just before the nth call of op, as another program writing to it during the run
// would. The call itself then goes ahead on the changed file.
Script appendBefore(Op op, int nth) {
  // DIR1 is a relative name, so this relies on the run having the sandbox as its current
  // directory.
  return [op, nth](FakeSystem& fake) { fake.beforeCall(op, nth, [] { appendFile("DIR1", kAppended); }); };
}
// Joins several faults into one, for cases where a step and one of its inverses both fail.
Script all(const std::vector<Script>& scripts) {
  // The scripts are captured by copy, because the returned function is called after the caller's
  // temporary vector is gone.
  return [scripts](FakeSystem& fake) {
    // Faults on the same operation add up: fail(Op::kExchange, 2) with fail(Op::kExchange, 3)
    // makes both calls fail.
    for (const Script& script : scripts) script(fake);
  };
}

// The filesystems and hosts that choose each strategy.
const Script kLinkAndExchange = [](FakeSystem&) {};
// The same switch brings in the rule about open files that the two reader cases need: there,
// moving over a file that is held open ends in "Permission denied".
const Script kLinkAndRename = [](FakeSystem& fake) { fake.windowsNames = true; };
// The link is still tried and refused, and that attempt uses up a fresh name. This is why the move
// aside later works with TMP3.$$$.
const Script kExchangeOnly = [](FakeSystem& fake) { refuse(fake, kNoHardLinks); };
// With links and exchanges both refused only renames are left, so the faults of these cases count
// calls of Op::kRename.
const Script kMoveAside = [](FakeSystem& fake) {
  refuse(fake, kNoHardLinks);
  // The last argument makes every exchange fail from the first call on. EINVAL is the answer taken
  // as "not possible here", which leads to another strategy, while the EIO of fail() ends the run
  // with a message.
  fake.failCall(Op::kExchange, 1, EINVAL, true);
};

// The console's end after PROCESS COMPLETE! where step failed, with where
// the texts were left.
std::string failed(const std::string& step, const std::string& left, const std::string& converted = "TMP1.$$$") {
  // The argument left brings its own leading comma, so an empty one adds nothing.
  // failed("replacing DIR1", ", second name of DIR1 left in TMP2.$$$") reads "Error encountered
  // replacing DIR1, second name of DIR1 left in TMP2.$$$, converted text left in TMP1.$$$". Pass
  // converted only where a failed inverse keeps that text from returning to TMP1.$$$.
  return "\r\r\nError encountered " + step + left + ", converted text left in " + converted + "\a\r\n";
}
// One whole line of standard error. A case that expects silence gives "" instead, since even an
// empty reason would yield the prefix.
std::string why(const std::string& reason) { return "veskor: DIR1: " + reason + "\n"; }

// One run and everything it must leave. The members are filled by position in the table, so their
// order matters, and withoutBackup comes last so that rows can omit it.
struct Case {
  const char* what;
  Script strategy;
  // May be nullptr, for a run in which nothing fails beyond what the strategy refuses.
  Script faults;
  // Empty means that the run completed, and the expected exit status is derived from that.
  std::string end;  // after PROCESS COMPLETE!
  // The whole of standard error. It can be non-empty for a completed run, as when a leftover name
  // could not be removed.
  std::string err;
  // The complete contents of the directory, so a file that is not listed here counts as a failure.
  Files files;
  bool withoutBackup = false;  // no earlier backup to start with
};

// Each row picks a strategy, breaks chosen calls and states the resulting names, messages and exit
// status. A new step or inverse in a strategy shifts the call numbers of the rows below it.
TEST(Journal, EveryStepAndEveryInverseOfEveryStrategy) {
  const std::string backupFailed = "keeping backup DIR1.BAK: Input/output error";
  const std::string listingFailed = "replacing DIR1: Input/output error";
  // The console's message when the listing changed and every step could be undone. If an inverse
  // fails as well, failed() gives the message instead, because it has to say where the texts are.
  const std::string changed = changedMessage("DIR1");
  const std::string changedWhy = "changed while being converted";
  // All steps undone after a failed call: both original names are as before, and the converted
  // text is kept in TMP1.$$$.
  const Files untouched = {{"DIR1", kX}, {"DIR1.BAK", kE}, {"TMP1.$$$", kNew}};
  // All steps undone because the listing changed. The converted text is out of date by then, so no
  // TMP1.$$$ remains, unlike in untouched.
  const Files appended = {{"DIR1", kAppendedText}, {"DIR1.BAK", kE}};
  const Files done = {{"DIR1", kNew}, {"DIR1.BAK", kX}};
  // Takes files by value, so the shared sets above stay as they are and only the copy is altered.
  const auto with = [](Files files, const Files& more) {
    // Assignment replaces an existing entry as well as adding one: with(untouched, {{"DIR1.BAK",
    // kX}}) turns the backup's text from kE into kX.
    for (const auto& [name, text] : more) files[name] = text;
    return files;
  };
  // Call numbers run through the whole run, failed calls and inverses included. With link and
  // exchange, exchange 1 places the backup and 2 the converted text. If 2 fails, 3 takes the
  // backup back. If 2 succeeds but the listing turns out changed, 3 undoes 2 and 4 takes the
  // backup back. Without an earlier backup a rename places the backup, so the last exchange is
  // number 1 and the move back is rename 2.
  const Case cases[] = {
      // Link and exchange: link L to F, exchange F and B, exchange C and L;
      // then C (the old text) and F (the earlier backup) go.
      {"link and exchange", kLinkAndExchange, nullptr, "", "", done},
      {"its link failing", kLinkAndExchange, fail(Op::kLink, 1), failed("keeping backup DIR1.BAK", ""),
       why(backupFailed), untouched},
      {"its backup's exchange failing", kLinkAndExchange, fail(Op::kExchange, 1), failed("keeping backup DIR1.BAK", ""),
       why(backupFailed), untouched},
      {"its backup's exchange failing, and the link's removal", kLinkAndExchange,
       all({fail(Op::kExchange, 1), fail(Op::kUnlink, 1)}),
       failed("keeping backup DIR1.BAK", ", second name of DIR1 left in TMP2.$$$"), why(backupFailed),
       with(untouched, {{"TMP2.$$$", kX}})},
      {"its last exchange failing", kLinkAndExchange, fail(Op::kExchange, 2), failed("replacing DIR1", ""),
       why(listingFailed), untouched},
      {"its last exchange failing, and the backup's exchange back", kLinkAndExchange,
       all({fail(Op::kExchange, 2), fail(Op::kExchange, 3)}),
       failed("replacing DIR1", ", earlier backup left in TMP2.$$$, second name of DIR1 left in DIR1.BAK"),
       why(listingFailed), with(untouched, {{"DIR1.BAK", kX}, {"TMP2.$$$", kE}})},
      {"the look after its last exchange failing", kLinkAndExchange,
       [](FakeSystem& fake) {
         // The number of status calls made so far is read only when the second exchange is
         // reached, so the next one fails however many came earlier. The names have been swapped
         // by then, and the run must swap them back.
         fake.beforeCall(Op::kExchange, 2, [&fake] { fake.failCall(Op::kLstat, fake.calls(Op::kLstat) + 1, EIO); });
       },
       failed("replacing DIR1", ""), why(listingFailed), untouched},
      {"the listing changed before its last exchange", kLinkAndExchange, appendBefore(Op::kExchange, 2), changed,
       why(changedWhy), appended},
      {"the listing changed, and the last exchange's inverse failing",
       kLinkAndExchange,
       all({appendBefore(Op::kExchange, 2), fail(Op::kExchange, 3)}),
       failed("replacing DIR1", ", previous text left in TMP1.$$$, earlier backup left in TMP2.$$$", "DIR1"),
       why(changedWhy + ", previous text left in TMP1.$$$, earlier backup left in TMP2.$$$"),
       {{"DIR1", kNew}, {"DIR1.BAK", kAppendedText}, {"TMP1.$$$", kAppendedText}, {"TMP2.$$$", kE}}},
      {"the listing changed, and the backup's exchange back failing",
       kLinkAndExchange,
       all({appendBefore(Op::kExchange, 2), fail(Op::kExchange, 4)}),
       failed("replacing DIR1", ", earlier backup left in TMP2.$$$, second name of DIR1 left in DIR1.BAK"),
       why(changedWhy + ", earlier backup left in TMP2.$$$, second name of DIR1 left in DIR1.BAK"),
       {{"DIR1", kAppendedText}, {"DIR1.BAK", kAppendedText}, {"TMP1.$$$", kNew}, {"TMP2.$$$", kE}}},
      {"the listing changed, and the link's removal failing", kLinkAndExchange,
       all({appendBefore(Op::kExchange, 2), fail(Op::kUnlink, 1)}),
       failed("replacing DIR1", ", second name of DIR1 left in TMP2.$$$"),
       why(changedWhy + ", second name of DIR1 left in TMP2.$$$"),
       with(appended, {{"TMP1.$$$", kNew}, {"TMP2.$$$", kAppendedText}})},
      {"the old text's second name not removed", kLinkAndExchange, fail(Op::kUnlink, 1), "",
       why("TMP1.$$$ left behind: Input/output error"), with(done, {{"TMP1.$$$", kX}})},
      {"the earlier backup not removed", kLinkAndExchange, fail(Op::kUnlink, 2), "",
       why("TMP2.$$$ left behind: Input/output error"), with(done, {{"TMP2.$$$", kE}})},
      {"the directory's sync failing", kLinkAndExchange, fail(Op::kSync, 2),
       "\r\r\nError encountered syncing directory .\a\r\n", why("syncing directory .: Input/output error"), done},
      {"no exchange here: link and rename instead", kLinkAndExchange,
       [](FakeSystem& fake) { fake.failCall(Op::kExchange, 1, EINVAL, true); }, "", "", done},
      {"no exchange here, and the link's removal failing", kLinkAndExchange,
       all({[](FakeSystem& fake) { fake.failCall(Op::kExchange, 1, EINVAL, true); }, fail(Op::kUnlink, 1)}),
       failed("keeping backup DIR1.BAK", ", second name of DIR1 left in TMP2.$$$"),
       why("keeping backup DIR1.BAK: Invalid argument"), with(untouched, {{"TMP2.$$$", kX}})},
      // Without an earlier backup F is moved to B instead of exchanged.
      {"no earlier backup", kLinkAndExchange, nullptr, "", "", done, true},
      {"no earlier backup, the last exchange failing",
       kLinkAndExchange,
       fail(Op::kExchange, 1),
       failed("replacing DIR1", ""),
       why(listingFailed),
       {{"DIR1", kX}, {"TMP1.$$$", kNew}},
       true},
      {"no earlier backup, the last exchange failing, and the move back",
       kLinkAndExchange,
       all({fail(Op::kExchange, 1), fail(Op::kRename, 2)}),
       failed("replacing DIR1", ", second name of DIR1 left in DIR1.BAK"),
       why(listingFailed),
       {{"DIR1", kX}, {"DIR1.BAK", kX}, {"TMP1.$$$", kNew}},
       true},

      // Link and rename, on a host that cannot exchange names: link L to F,
      // move C over L, move F over B, the earlier backup last.
      {"link and rename", kLinkAndRename, nullptr, "", "", done},
      {"its move over the listing failing", kLinkAndRename, fail(Op::kRename, 1), failed("replacing DIR1", ""),
       why(listingFailed), untouched},
      {"its move over the backup failing", kLinkAndRename, fail(Op::kRename, 2), failed("keeping backup DIR1.BAK", ""),
       why(backupFailed), untouched},
      {"its move over the backup failing, and the converted text's move back",
       kLinkAndRename,
       all({fail(Op::kRename, 2), fail(Op::kRename, 3)}),
       failed("keeping backup DIR1.BAK", ", previous text left in TMP2.$$$", "DIR1"),
       why(backupFailed),
       {{"DIR1", kNew}, {"DIR1.BAK", kE}, {"TMP2.$$$", kX}}},
      {"its move over the backup failing, and the old text's move back",
       kLinkAndRename,
       all({fail(Op::kRename, 2), fail(Op::kRename, 4)}),
       failed("keeping backup DIR1.BAK", ", previous text left in TMP2.$$$"),
       why(backupFailed),
       {{"DIR1.BAK", kE}, {"TMP1.$$$", kNew}, {"TMP2.$$$", kX}}},
      {"the listing changed after its link", kLinkAndRename, appendBefore(Op::kLink, 1), changed, why(changedWhy),
       appended},
      {"the listing changed before the last look",
       kLinkAndRename,
       [](FakeSystem& fake) {
         // Seen changed from the link on, which its own look does not see.
         const auto linked = std::make_shared<bool>(false);
         // The flag is shared by two functions that outlive this script's call, hence the shared
         // pointer; a reference to a local would dangle.
         fake.beforeCall(Op::kLink, 1, [linked] { *linked = true; });
         // Only the reported size grows, by one byte, and the file itself is not written. That is
         // why this case expects kX in DIR1 and not kAppendedText.
         fake.alterStatus("DIR1", [linked](platform::FileStatus& status) { status.size += *linked ? 1 : 0; });
       },
       changed,
       why(changedWhy),
       {{"DIR1", kX}, {"DIR1.BAK", kE}}},
      {"a reader holding the earlier backup", kLinkAndRename,
       [](FakeSystem& fake) { fake.beforeCall(Op::kRename, 2, [&fake] { fake.holdOpen("DIR1.BAK"); }); },
       failed("keeping backup DIR1.BAK", ""), why("keeping backup DIR1.BAK: Permission denied"), untouched},
      {"a reader holding the listing, whose link cannot be removed either", kLinkAndRename,
       [](FakeSystem& fake) { fake.beforeCall(Op::kRename, 1, [&fake] { fake.holdOpen("DIR1"); }); },
       failed("replacing DIR1", ", second name of DIR1 left in TMP2.$$$"), why("replacing DIR1: Permission denied"),
       with(untouched, {{"TMP2.$$$", kX}})},

      // Exchange only, without hard links: exchange C and B, then B and L;
      // then C (the earlier backup) goes.
      {"exchange only", kExchangeOnly, nullptr, "", "", done},
      {"its backup's exchange failing", kExchangeOnly, fail(Op::kExchange, 1), failed("keeping backup DIR1.BAK", ""),
       why(backupFailed), untouched},
      {"its last exchange failing", kExchangeOnly, fail(Op::kExchange, 2), failed("replacing DIR1", ""),
       why(listingFailed), untouched},
      {"its last exchange failing, and the backup's exchange back",
       kExchangeOnly,
       all({fail(Op::kExchange, 2), fail(Op::kExchange, 3)}),
       failed("replacing DIR1", ", earlier backup left in TMP1.$$$", "DIR1.BAK"),
       why(listingFailed),
       {{"DIR1", kX}, {"DIR1.BAK", kNew}, {"TMP1.$$$", kE}}},
      {"the listing changed before the last exchange", kExchangeOnly, appendBefore(Op::kExchange, 2), changed,
       why(changedWhy), appended},
      {"the listing changed, and the last exchange's inverse failing",
       kExchangeOnly,
       all({appendBefore(Op::kExchange, 2), fail(Op::kExchange, 3)}),
       failed("replacing DIR1", ", earlier backup left in TMP1.$$$, previous text left in DIR1.BAK", "DIR1"),
       why(changedWhy + ", earlier backup left in TMP1.$$$, previous text left in DIR1.BAK"),
       {{"DIR1", kNew}, {"DIR1.BAK", kAppendedText}, {"TMP1.$$$", kE}}},
      {"the listing changed, and the backup's exchange back failing",
       kExchangeOnly,
       all({appendBefore(Op::kExchange, 2), fail(Op::kExchange, 4)}),
       failed("replacing DIR1", ", earlier backup left in TMP1.$$$", "DIR1.BAK"),
       why(changedWhy + ", earlier backup left in TMP1.$$$"),
       {{"DIR1", kAppendedText}, {"DIR1.BAK", kNew}, {"TMP1.$$$", kE}}},
      {"no exchange either: move aside instead", kExchangeOnly,
       [](FakeSystem& fake) { fake.failCall(Op::kExchange, 1, EINVAL, true); }, "", "", done},

      // Move aside: move B to A, L to B, C to L; then A (the earlier backup)
      // goes. The listing's name is missing between the last two. The
      // refused link took TMP2.$$$, so A is TMP3.$$$.
      {"move aside", kMoveAside, nullptr, "", "", done},
      {"its move of the earlier backup failing", kMoveAside, fail(Op::kRename, 1),
       failed("keeping backup DIR1.BAK", ""), why(backupFailed), untouched},
      {"its move of the listing failing", kMoveAside, fail(Op::kRename, 2), failed("keeping backup DIR1.BAK", ""),
       why(backupFailed), untouched},
      {"its move of the listing failing, and the earlier backup's move back",
       kMoveAside,
       all({fail(Op::kRename, 2), fail(Op::kRename, 3)}),
       failed("keeping backup DIR1.BAK", ", earlier backup left in TMP3.$$$"),
       why(backupFailed),
       {{"DIR1", kX}, {"TMP1.$$$", kNew}, {"TMP3.$$$", kE}}},
      {"its move of the converted text failing", kMoveAside, fail(Op::kRename, 3), failed("replacing DIR1", ""),
       why(listingFailed), untouched},
      {"its move of the converted text failing, and the listing's move back",
       kMoveAside,
       all({fail(Op::kRename, 3), fail(Op::kRename, 4)}),
       failed("replacing DIR1", ", earlier backup left in TMP3.$$$, previous text left in DIR1.BAK"),
       why(listingFailed),
       {{"DIR1.BAK", kX}, {"TMP1.$$$", kNew}, {"TMP3.$$$", kE}}},
      {"its move of the converted text failing, and the earlier backup's move back",
       kMoveAside,
       all({fail(Op::kRename, 3), fail(Op::kRename, 5)}),
       failed("replacing DIR1", ", earlier backup left in TMP3.$$$"),
       why(listingFailed),
       {{"DIR1", kX}, {"TMP1.$$$", kNew}, {"TMP3.$$$", kE}}},
      {"the listing changed before its move", kMoveAside, appendBefore(Op::kRename, 2), changed, why(changedWhy),
       appended},
      {"no earlier backup to move aside", kMoveAside, nullptr, "", "", done, true},
  };
  // A fresh sandbox for each case keeps leftovers of one run from changing the temporary names or
  // files of the next.
  for (const Case& c : cases) {
    Sandbox sandbox;
    writeFile("DIR1", kX);
    // Whether DIR1.BAK exists decides if the backup's step is an exchange or a plain move, and so
    // how the later calls are numbered.
    if (!c.withoutBackup) writeFile("DIR1.BAK", kE);
    // The strategy is set up before the faults, inside the child process, so nothing scripted for
    // one case carries over to another.
    const RunResult result = runConversionInChild(sandbox, "DIR1", [&](FakeSystem& fake) {
      c.strategy(fake);
      // Calling an empty std::function would throw, so a case without faults is skipped here.
      if (c.faults) c.faults(fake);
    });
    // A leftover that could not be removed still gives 0. A failed sync of the directory gives 1,
    // although the names are already those of a completed run.
    EXPECT_EQ(result.status, c.end.empty() ? 0 : 1) << c.what;
    // Matching the end of the output also proves that a completed run prints nothing after PROCESS
    // COMPLETE!
    EXPECT_TRUE(result.out.ends_with("PROCESS COMPLETE!" + c.end)) << c.what << "\n" << result.out;
    EXPECT_EQ(result.err, c.err) << c.what;
    // Reads back every name in the directory, so the comparison catches a missing file, a stray
    // one and a wrong text alike.
    Files left;
    for (const std::string& name : sandbox.files()) left[name] = readFile(name);
    EXPECT_EQ(left, c.files) << c.what;
  }
}

}  // namespace
}  // namespace veskor::testing
