// The replacement against what other programs do meanwhile: a listing
// that changes under the run, a temporary file swapped for another, a
// backup that is the listing itself or only a second name of it.
#include "driver/replace.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/layouts.h"
#include "platform/system.h"
#include "support/child.h"
#include "support/fake_system.h"
#include "support/listings.h"
#include "support/mounts.h"

namespace veskor::testing {
namespace {

// Refused by the name alone, before the listing is looked for.
TEST(CheckReplaceable, ListingNamedLikeItsBackupIsRefusedUntouched) {
  for (const bool there : {true, false}) {
    Sandbox sandbox;
    if (there) writeFile("DIR1.BAK", "LISTING\n");
    const RunResult result = runConversionInChild(sandbox, "DIR1.BAK", [](FakeSystem&) {});
    EXPECT_EQ(result.status, 1) << there;
    EXPECT_TRUE(result.out.ends_with("\r\r\nError encountered: DIR1.BAK is named like its own backup DIR1.BAK\a\r\n"))
        << result.out;
    EXPECT_EQ(result.err, "veskor: DIR1.BAK: named like its own backup DIR1.BAK\n");
    EXPECT_EQ(sandbox.files(), there ? std::vector<std::string>{"DIR1.BAK"} : std::vector<std::string>{});
    EXPECT_EQ(there ? readFile("DIR1.BAK") : "LISTING\n", "LISTING\n");
  }
}

// On a filesystem that ignores case the backup of "DIR1.bak" is the same
// entry: here a second name of it stands for that.
TEST(CheckReplaceable, BackupThatIsTheListingInAnotherCaseIsRefused) {
  Sandbox sandbox;
  writeFile("DIR1.bak", "LISTING\n");
  ASSERT_EQ(link("DIR1.bak", "DIR1.BAK"), 0);
  const RunResult result = runConversionInChild(sandbox, "DIR1.bak", [](FakeSystem&) {});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with("Error encountered: DIR1.bak is named like its own backup DIR1.BAK\a\r\n"))
      << result.out;
  EXPECT_EQ(result.err, "veskor: DIR1.bak: named like its own backup DIR1.BAK\n");
  EXPECT_EQ(readFile("DIR1.bak"), "LISTING\n");
}

// A run cut off between its link and its rename leaves the backup as a
// second name of the listing: the next run takes it for an earlier backup.
TEST(CheckReplaceable, BackupThatIsASecondNameOfTheListingIsReplaced) {
  Sandbox sandbox;
  writeFile("DIR2", kListing);
  ASSERT_EQ(link("DIR2", "DIR2.BAK"), 0);
  const RunResult result = runConversionInChild(sandbox, "DIR2", [](FakeSystem&) {});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(readFile("DIR2"), kConverted);
  EXPECT_EQ(readFile("DIR2.BAK"), kListing);
  struct stat listing;
  struct stat backup;
  ASSERT_EQ(stat("DIR2", &listing), 0);
  ASSERT_EQ(stat("DIR2.BAK", &backup), 0);
  EXPECT_NE(listing.st_ino, backup.st_ino);
}

// Another program at work while the run is held just before it syncs the
// converted text, after its whole pass, or just before it links the
// listing for its backup, when it has overtaken nothing yet: the fresh
// link then names the other run's listing, and goes all the same.
TEST(Replace, ListingChangedDuringTheRunIsNeverReplaced) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string listingAfter;
    std::string backupAfter;
    Op moment = Op::kSync;
    int nth = 1;
    bool noLinks = false;
    std::string message = changedMessage("DIR1");
    std::string why = "veskor: DIR1: changed while being converted\n";
  };
  const Case cases[] = {
      {"a line appended", [] { appendFile("DIR1", kAppended); }, kListing + kAppended, kEarlierBackup},
      {"a second run that completes meanwhile", [] { runVeskorQuietly({"DIR1"}); }, kConverted, kListing},
      {"a second run that completes just before the backup's link", [] { runVeskorQuietly({"DIR1"}); }, kConverted,
       kListing, Op::kLink},
      // Without hard links the converted text has the backup's name by
      // then: the second run takes it for the earlier backup, and removes
      // it. The run finds its converted text gone.
      {"without hard links, a second run that completes between the two exchanges", [] { runVeskorQuietly({"DIR1"}); },
       kConverted, kListing, Op::kExchange, 2, true, swappedMessage("TMP1.$$$"),
       "veskor: DIR1: TMP1.$$$ was replaced by another file\n"},
      {"a new listing renamed over it",
       [] {
         writeFile("DIR1.NEW", "A NEW LISTING\r\n");
         rename("DIR1.NEW", "DIR1");
       },
       "A NEW LISTING\r\n", kEarlierBackup},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    writeListingWithBackup();
    const RunResult result = runConversionInChild(sandbox, "DIR1", [&](FakeSystem& fake) {
      if (c.noLinks) refuse(fake, kNoHardLinks);
      fake.beforeCall(c.moment, c.nth, c.change);
    });
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_TRUE(result.out.ends_with("PROCESS COMPLETE!" + c.message)) << c.what << "\n" << result.out;
    EXPECT_EQ(result.err, c.why) << c.what;
    EXPECT_EQ(readFile("DIR1"), c.listingAfter) << c.what;
    EXPECT_EQ(readFile("DIR1.BAK"), c.backupAfter) << c.what;
    EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"})) << c.what << ": the stale text is gone";
  }
}

// An ending signal that comes just after the temporary file is created,
// before its removal could be armed, waits for that: the run ends by the
// signal and leaves nothing behind.
TEST(Replace, SignalJustAfterTheTemporaryFileIsCreatedRemovesIt) {
  Sandbox sandbox;
  writeFile("DIR1", kListing);
  // The second lock is the temporary file's, taken by its open.
  const RunResult result = runConversionInChild(
      sandbox, "DIR1", [](FakeSystem& fake) { fake.beforeCall(Op::kLock, 2, [] { kill(getpid(), SIGTERM); }); });
  EXPECT_EQ(result.signal, SIGTERM) << result.out;
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"});
  EXPECT_EQ(readFile("DIR1"), kListing);
}

// A directory where no name can change, as on a read-only filesystem
// that the look before the conversion could not tell: the step reported
// is the backup, not the delete of an earlier backup that was never there.
TEST(Replace, NoNameCanChangeReportsTheBackupStep) {
  Sandbox sandbox;
  writeFile("DIR1", kListing);
  const RunResult result = runConversionInChild(sandbox, "DIR1", [](FakeSystem& fake) {
    fake.failCall(Op::kUnlink, 1, EROFS, true);
    fake.failCall(Op::kLink, 1, EROFS, true);
    fake.failCall(Op::kRename, 1, EROFS, true);
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with(failedStepMessage("keeping backup", "DIR1.BAK", "TMP1.$$$"))) << result.out;
  EXPECT_EQ(result.err, "veskor: DIR1: keeping backup DIR1.BAK: Permission denied\n");
  EXPECT_EQ(readFile("DIR1"), kListing);
  EXPECT_EQ(readFile("TMP1.$$$"), kConverted);
}

TEST(Replace, EveryKindOfChangeIsSeen) {
  using platform::FileStatus;
  struct Case {
    const char* what;
    const char* name;  // the name whose status looks changed
    std::function<void(FileStatus&)> change;
    std::string message;  // empty: the run completes
  };
  const Case cases[] = {
      {"nothing", "DIR1", [](FileStatus&) {}, ""},
      {"the size", "DIR1", [](FileStatus& s) { s.size += 1; }, changedMessage("DIR1")},
      {"the modification time", "DIR1", [](FileStatus& s) { s.modified += 1; }, changedMessage("DIR1")},
      {"the status-change time", "DIR1", [](FileStatus& s) { s.changed += 1; }, changedMessage("DIR1")},
      {"the inode", "DIR1", [](FileStatus& s) { s.identity += 1; }, changedMessage("DIR1")},
      {"the device", "DIR1", [](FileStatus& s) { s.device += 1; }, changedMessage("DIR1")},
      {"the temporary file's inode", "TMP1.$$$", [](FileStatus& s) { s.identity += 1; }, swappedMessage("TMP1.$$$")},
      {"a symbolic link at the temporary name", "TMP1.$$$",
       [](FileStatus& s) { s.type = platform::FileType::kSymbolicLink; }, swappedMessage("TMP1.$$$")},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    writeListingWithBackup();
    const RunResult result =
        runConversionInChild(sandbox, "DIR1", [&](FakeSystem& fake) { fake.alterStatus(c.name, c.change); });
    if (c.message.empty()) {
      EXPECT_EQ(result.status, 0) << c.what;
      EXPECT_EQ(readFile("DIR1"), kConverted) << c.what;
      continue;
    }
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_TRUE(result.out.ends_with("PROCESS COMPLETE!" + c.message)) << c.what << "\n" << result.out;
    EXPECT_EQ(readFile("DIR1"), kListing) << c.what;
    EXPECT_EQ(readFile("DIR1.BAK"), kEarlierBackup) << c.what;
  }
}

// Where no second name of the listing can be made (FAT has no hard
// links), the converted text and the listing swap names in one step, and
// what came back must be the file read; only a filesystem that cannot even
// do that leaves the listing's name without a file for a moment. Each case
// runs with the listing in the current directory and in another one, where
// a copy of the converted text is made beside the listing first.
TEST(Replace, WithoutASecondNameOfTheListing) {
  enum class End { kDone, kStep, kChanged, kReplaced };
  struct Case {
    const char* what;
    std::function<void(FakeSystem&)> faults;
    End end;
    const char* failedStep;  // with kStep
    bool stepOnBackup;       // the failed step names the backup, not the listing
    bool listingAlwaysThere;
  };
  const std::string theirs = "SOMEONE ELSE'S TEXT\r\n";
  std::string dir;  // the listing's directory, with its separator
  const auto noLinks = [](FakeSystem& fake) { refuse(fake, kNoHardLinks); };
  const auto with = [&](const std::function<void(FakeSystem&)>& more) {
    return [noLinks, more](FakeSystem& fake) {
      noLinks(fake);
      more(fake);
    };
  };
  const Case cases[] = {
      {"hard links refused", noLinks, End::kDone, nullptr, false, true},
      {"neither hard links nor exchanges (FAT)",
       with([](FakeSystem& fake) { fake.failCall(Op::kExchange, 1, EINVAL, true); }), End::kDone, nullptr, false,
       false},
      {"the converted text's exchange with the earlier backup failing",
       with([](FakeSystem& fake) { fake.failCall(Op::kExchange, 1, EIO); }), End::kStep, "keeping backup", true, true},
      {"the exchange with the listing failing", with([](FakeSystem& fake) { fake.failCall(Op::kExchange, 2, EIO); }),
       End::kStep, "replacing", false, true},
      {"a line appended just before the exchange with the listing",
       with([&](FakeSystem& fake) { fake.beforeCall(Op::kExchange, 2, [&] { appendFile(dir + "DIR1", kAppended); }); }),
       End::kChanged, nullptr, false, true},
      {"another user's file put at the temporary name just before the first exchange", with([&](FakeSystem& fake) {
         fake.beforeCall(Op::kExchange, 1, [&] {
           writeFile("THEIRS", theirs);
           rename("THEIRS", "TMP1.$$$");
         });
       }),
       End::kReplaced, nullptr, false, true},
      {"the earlier backup's move aside failing where no names can be swapped", with([](FakeSystem& fake) {
         fake.failCall(Op::kExchange, 1, EINVAL, true);
         fake.failCall(Op::kRename, 1, EIO);
       }),
       End::kStep, "keeping backup", true, true},
      {"the old text's move to the backup's name failing where no names can be swapped", with([](FakeSystem& fake) {
         fake.failCall(Op::kExchange, 1, EINVAL, true);
         fake.failCall(Op::kRename, 2, EIO);
       }),
       End::kStep, "keeping backup", true, true},
      {"the converted text's move failing where no names can be swapped", with([](FakeSystem& fake) {
         fake.failCall(Op::kExchange, 1, EINVAL, true);
         fake.failCall(Op::kRename, 3, EIO);
       }),
       End::kStep, "replacing", false, false},
  };
  for (const bool away : {false, true}) {
    for (const Case& c : cases) {
      Sandbox sandbox;
      dir = away ? sandbox.root() + "/area/" : "";
      if (away) mkdir((sandbox.root() + "/area").c_str(), 0755);
      const std::string listing = away ? "../area/DIR1" : "DIR1";
      const std::string what = std::string(c.what) + (away ? ", listing in another directory" : "");
      writeListingWithBackup(dir);
      // Looked at just before every name change, and so after each one but
      // the last: the listing's name holds a whole text, and when it holds
      // the new one, the backup holds the old.
      const std::string missing = sandbox.root() + "/MISSING";
      const std::string unkept = sandbox.root() + "/UNKEPT";
      const RunResult result = runConversionInChild(sandbox, listing, [&](FakeSystem& fake) {
        c.faults(fake);
        for (const Op op : {Op::kUnlink, Op::kLink, Op::kExchange, Op::kRename}) {
          for (int nth = 1; nth <= 5; ++nth) {
            fake.beforeCall(op, nth, [&] {
              if (!exists(dir + "DIR1")) writeFile(missing, "");
              // The listing's previous text: as read, or as another program
              // changed it meanwhile.
              const std::string backup = readFile(dir + "DIR1.BAK");
              if (exists(dir + "DIR1") && readFile(dir + "DIR1") == kConverted && backup != kListing &&
                  backup != kListing + kAppended) {
                writeFile(unkept, "");
              }
            });
          }
        }
      });
      EXPECT_EQ(!exists(missing), c.listingAlwaysThere) << what;
      EXPECT_FALSE(exists(unkept)) << what << ": the new text without the old as its backup";
      // Away from the listing, the file at TMP1.$$$ is no longer the run's
      // once its copy is made: another file put there changes nothing.
      const End end = away && c.end == End::kReplaced ? End::kDone : c.end;
      // The converted text's name where the listing lies: TMP1.$$$ here,
      // its copy TMP2.$$$ there.
      const std::string converted = away ? "../area/TMP2.$$$" : "TMP1.$$$";
      if (end == End::kDone) {
        EXPECT_EQ(result.status, 0) << what << "\n" << result.out;
        EXPECT_EQ(readFile(dir + "DIR1"), kConverted) << what;
        EXPECT_EQ(readFile(dir + "DIR1.BAK"), kListing) << what;
        EXPECT_FALSE(exists(dir + "TMP2.$$$") || exists(dir + "TMP3.$$$")) << what;
        EXPECT_EQ(exists("TMP1.$$$"), c.end == End::kReplaced) << what << ": only their file is left";
        continue;
      }
      std::string message;
      switch (end) {
        case End::kStep:
          message = failedStepMessage(c.failedStep, c.stepOnBackup ? listing + ".BAK" : listing, converted);
          break;
        case End::kChanged:
          message = changedMessage(listing);
          break;
        default:
          message = swappedMessage("TMP1.$$$");
          break;
      }
      EXPECT_EQ(result.status, 1) << what;
      EXPECT_TRUE(result.out.ends_with("PROCESS COMPLETE!" + message)) << what << "\n" << result.out;
      EXPECT_EQ(readFile(dir + "DIR1"), end == End::kChanged ? kListing + kAppended : kListing) << what;
      EXPECT_EQ(readFile(dir + "DIR1.BAK"), kEarlierBackup) << what << ": the earlier backup is kept";
      if (end == End::kStep) {
        EXPECT_EQ(readFile(converted), kConverted) << what << ": where the message says";
      } else if (end == End::kReplaced) {
        EXPECT_EQ(readFile("TMP1.$$$"), theirs) << what << ": their file, put back where they left it";
      } else {
        EXPECT_FALSE(exists(converted)) << what << ": the stale converted text is removed";
      }
    }
  }
}

// Where the open temporary file cannot be linked beside the listing, a
// copy is made there, which must get the listing's owner, permissions and
// attributes like the temporary file; a failure to give it any of them
// fails the run before any name changes, and the copy goes.
TEST(Replace, CopyBesideTheListingThatCannotGetItsAccessIsRemoved) {
  struct Case {
    Op op;
    int nth;  // the copy's call: the first of each is the temporary file's
    const char* step;
  };
  const Case cases[] = {
      {Op::kFchown, 2, "copying owner to"},
      {Op::kCopyPermissions, 2, "copying permissions to"},
      {Op::kCopyAttributes, 2, "copying attributes to"},
      // The first sync is the temporary file's.
      {Op::kSync, 2, "copying to"},
  };
  const Layout layout = layouts()[2];
  for (const Case& c : cases) {
    Sandbox sandbox;
    lay(sandbox, layout, kListing);
    const RunResult result = runConversionInChild(sandbox, layout.listing, [&](FakeSystem& fake) {
      refuse(fake, layout.refused);
      fake.failCall(c.op, c.nth, EIO);
    });
    EXPECT_EQ(result.status, 1) << c.step;
    // The copy is named from the directory the link leads to.
    EXPECT_TRUE(result.out.ends_with(failedStepMessage(c.step, "../area/TMP2.$$$", "TMP1.$$$"))) << result.out;
    EXPECT_EQ(result.err, "veskor: ../via/DIR1: " + std::string(c.step) + " ../area/TMP2.$$$: Input/output error\n");
    EXPECT_EQ(readFile("TMP1.$$$"), kConverted) << c.step;
    EXPECT_EQ(namesIn("../area"), (std::vector<std::string>{"DIR1", "DIR1.BAK"})) << c.step << ": the copy removed";
    EXPECT_EQ(readFile("../area/DIR1"), kListing) << c.step;
  }
}

// A signal while the names change waits until the replacement has ended,
// and then removes nothing that the message names: the temporary file
// where the listing is here, the copy beside the listing where it is not,
// each left by a step that failed.
TEST(Replace, SignalWhileTheNamesChangeLeavesWhatTheMessageNames) {
  const std::vector<Layout> all = layouts();
  for (const Layout& layout : {all[0], all[2]}) {
    Sandbox sandbox;
    lay(sandbox, layout, kListing);
    const RunResult result = runConversionInChild(sandbox, layout.listing, [&](FakeSystem& fake) {
      refuse(fake, layout.refused);
      fake.beforeCall(Op::kLink, 1, [] { kill(getpid(), SIGTERM); });
      fake.failCall(Op::kLink, 1, EIO);
    });
    // The copy is named from the directory the link leads to.
    const std::string dir = layout.dir.empty() ? "" : "../area/";
    const std::string converted = dir + (layout.dir.empty() ? "TMP1.$$$" : "TMP2.$$$");
    EXPECT_EQ(result.signal, SIGTERM) << layout.what;
    EXPECT_TRUE(result.out.ends_with(failedStepMessage("keeping backup", dir + "DIR1.BAK", converted)))
        << layout.what << "\n"
        << result.out;
    EXPECT_EQ(readFile(converted), kConverted) << layout.what;
    EXPECT_EQ(readFile(layout.dir + "DIR1"), kListing) << layout.what;
  }
}

// The listing reached through a bind mount of its own directory: one
// device, but no rename from one mount to the other, so the converted text
// is copied beside the listing. That copy is made before the listing is
// checked, so a line appended while it is made costs nothing either.
TEST(Replace, ListingChangedWhileCopiedBesideThroughABindMount) {
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  Sandbox sandbox;
  const BindMount bound = bindMountedListing(sandbox);
  if (!bound.view.mounted()) GTEST_SKIP() << "no bind mount here";
  const std::string& data = bound.data;
  writeFile(data + "/DIR1.BAK", kEarlierBackup);
  // The first sync is the temporary file's, the second the copy's.
  const RunResult result = runConversionInChild(sandbox, "../view/DIR1", [&](FakeSystem& fake) {
    fake.beforeCall(Op::kSync, 2, [&] { writeFile(data + "/DIR1", kListing + kAppended); });
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with("PROCESS COMPLETE!" + changedMessage("../view/DIR1"))) << result.out;
  EXPECT_EQ(readFile(data + "/DIR1"), kListing + kAppended);
  EXPECT_EQ(readFile(data + "/DIR1.BAK"), kEarlierBackup);
  EXPECT_FALSE(exists(data + "/TMP1.$$$"));
  EXPECT_TRUE(sandbox.files().empty());
}

// The current directory is writable by another user, the listing's is
// not: that user renames a file of their own onto the temporary name while
// the run is held, before the converted text is named in the listing's
// directory or between the backup link and the rename. The run names the
// file it wrote through its own handle: their file never takes the
// listing's name, and is left alone.
TEST(Replace, TemporaryFileSwappedByAnotherUserNeverTakesTheListingsName) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string theirs = "SOMEONE ELSE'S TEXT\r\n";
  for (const Op moment : {Op::kSync, Op::kLink}) {
    Sandbox sandbox(Sandbox::Reach::kEveryone);
    const std::string area = sandbox.root() + "/area";
    mkdir(area.c_str(), 0755);
    writeFile(area + "/DIR1", kListing);
    chmod(sandbox.work().c_str(), 0777);
    const auto swapAsNobody = [&] {
      const RunResult swapped = runAs(nobody(), sandbox, [&] {
        writeFile("THEIRS", theirs);
        _exit(rename("THEIRS", "TMP1.$$$") == 0 ? 0 : 98);
      });
      ASSERT_EQ(swapped.status, 0);
    };
    const RunResult result = runConversionInChild(sandbox, area + "/DIR1",
                                                  [&](FakeSystem& fake) { fake.beforeCall(moment, 1, swapAsNobody); });
    const std::string when = moment == Op::kSync ? "before the link" : "between the link and the rename";
    EXPECT_EQ(result.status, 0) << when << "\n" << result.out;
    EXPECT_EQ(readFile(area + "/DIR1"), kConverted) << when;
    EXPECT_EQ(readFile(area + "/DIR1.BAK"), kListing) << when;
    EXPECT_EQ(readFile("TMP1.$$$"), theirs) << when << ": their file is left alone";
  }
}

}  // namespace
}  // namespace veskor::testing
