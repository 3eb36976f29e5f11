// Backup and replacement.
//
//   the plan          planReplacement: the listing found, its directory held,
//                     the backup named, refusals before anything is created
//   the replacement   Replacement: the converted text brought into the
//                     listing's directory, the backup kept, the names swapped,
//                     and every failure undone
#include "driver/replace.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/system.h"
#include "updater/update_file.h"

namespace veskor {

using platform::console;
using platform::FileStatus;
using platform::Handle;
using platform::kNameSize;
using platform::NameChange;

namespace {

constexpr char kBackupSuffix[] = ".BAK";

// True when nothing has written to or cut the file since it was read. Our
// own link of it changes its status time, and only that.
bool unchangedSince(const FileStatus& now, const FileStatus& then, bool statusTimeToo) {
  return platform::sameFile(now, then) && now.size == then.size && now.modified == then.modified &&
         (!statusTimeToo || now.changed == then.changed);
}

bool equalIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char lowerA = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
    const char lowerB = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
    if (lowerA != lowerB) return false;
  }
  return *a == *b;
}

// The one function that chooses how the converted text reaches the
// listing's directory: the current directory is that directory, or lies
// on the same mount of its filesystem (a name for the open file can be
// made there), or elsewhere (only a copy can get there).
Arrival arrivalFor(Handle dir) {
  FileStatus here;
  FileStatus there;
  if (!platform::statusOf(platform::kHere, ".", &here, true) || !platform::statusOf(dir, &there)) {
    return Arrival::kCopied;
  }
  if (platform::sameFile(here, there)) return Arrival::kInPlace;
  return here.device == there.device && here.mount == there.mount ? Arrival::kLinked : Arrival::kCopied;
}

// One replacement: its steps in order, and how far they got, so that a
// step that fails can undo the others and leave every name as it was.
class Replacement {
 public:
  Replacement(ReplacePlan& plan, const ConvertedText& text)
      : plan(plan), text(text), dir(plan.listing.dir), converted(text.tempName), convertedFile(text.tempWritten) {}
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() {
    if (copy != platform::kNoHandle) platform::closeHandle(copy);
  }

  Replaced run() {
    // Nothing to replace: the listing is its own conversion already. It
    // must still be the very file read, as read.
    if (!text.lowered && platform::sameData(text.listing, text.temp)) {
      outcome.unchanged = checkListing(true);
      return outcome;
    }
    if (!checkMayReplace()) return outcome;
    // From the first name change to the sync of the directory the names
    // change undisturbed: a signal that would end the run waits, and no
    // longer removes the temporary file, whose text a message may name.
    platform::System& system = platform::system();
    system.holdSignals(true);
    system.removeOnSignal(platform::kHere, nullptr, nullptr);
    if (arrive() && checkListing(true) && checkConverted() && keepBackupAndSwap() && !platform::syncHandle(dir)) {
      // Every name is right, but a crash now could still undo the renames.
      stop(Stop::kDirectoryNotSynced, "syncing directory", shownDirectory());
    }
    // What the run has to say is out before a signal held meanwhile ends it.
    platform::console().flush();
    system.holdSignals(false);
    return outcome;
  }

 private:
  // How far the steps got; each undoes what the ones before it did.
  enum class Progress {
    kNothing,
    kStaged,              // the converted text has a name of ours in the listing's directory
    kFreshLink,           // and the listing a second name there, fresh
    kBackupKept,          // that second name has replaced the earlier backup
    kSwappedIn,           // and the converted text and the listing have swapped names
    kAtBackup,            // the converted text has the backup name (there was no earlier backup)
    kBackupSwapped,       // the converted text has swapped names with the earlier backup
    kExchangedAfterMove,  // and then the backup name with the listing's, after kAtBackup
    kExchangedAfterSwap,  // the same after kBackupSwapped
    kMovedAside,          // the listing has a fresh name (no hard links, no exchange)
    kAsideAtBackup,       // and from there the backup name
    kDone,                // the converted text has the listing's name, the backup the old text
  };
  // Why a replacement stops; each has its own message.
  enum class Stop { kStep, kListingChanged, kConvertedReplaced, kDirectoryNotSynced };
  // What follows a name change: the next step, the other way of making it
  // where this filesystem cannot, or nothing, the run having stopped.
  enum class Next { kOn, kOtherWay, kStopped };

  // The next step after a name change, a step that fails on the name
  // given, in the listing's directory, stopping the run.
  Next after(NameChange outcome, const char* step, const char* name) {
    if (outcome == NameChange::kDone) return Next::kOn;
    if (outcome == NameChange::kNotHere) return Next::kOtherWay;
    stop(Stop::kStep, step, shown(name));
    return Next::kStopped;
  }

  // The converted text must lie in the listing's directory before any name
  // changes there: the temporary file itself where it lies there already,
  // a second name made for it there, or a synced copy with the listing's
  // owner and rights.
  bool arrive() {
    if (plan.arrival == Arrival::kInPlace) return true;
    if (plan.arrival == Arrival::kLinked) {
      switch (platform::linkOpenFileUnderNewName(text.temp, dir, staged)) {
        case NameChange::kDone:
          return staging(staged);
        case NameChange::kNotHere:
        case NameChange::kCrossDevice:
          break;  // no /proc, another mount after all, no hard links: a copy
        case NameChange::kFailed:
          return stop(Stop::kStep, "linking", shown(staged));
      }
    }
    copy = platform::createTempFile(dir, staged);
    if (copy == platform::kNoHandle) return stop(Stop::kStep, "creating", shown(staged));
    FileStatus made;
    bool copied = platform::statusOf(copy, &made) && platform::copyData(text.temp, copy);
    const char* step = "copying to";
    if (copied && platform::copyOwner(text.listing, copy) == platform::OwnerCopy::kFailed) {
      copied = false;
      step = "copying owner to";
    } else if (copied && !platform::copyPermissions(text.listing, copy)) {
      copied = false;
      step = "copying permissions to";
    } else if (copied && !platform::copyAttributes(text.listing, copy)) {
      copied = false;
      step = "copying attributes to";
    }
    if (!copied || !platform::syncHandle(copy)) {
      // A copy begun is removed: the converted text is where it was.
      const platform::KeepError keep;
      platform::closeHandle(copy);
      copy = platform::kNoHandle;
      platform::deleteIfOurs(dir, staged, made);
      return stop(Stop::kStep, step, shown(staged));
    }
    convertedFile = made;
    return staging(staged);
  }

  // The converted text is at name in the listing's directory: the name
  // in the current directory is not needed any more.
  bool staging(const char* name) {
    progress = Progress::kStaged;
    converted = name;
    platform::deleteIfOurs(plan.tempDir, text.tempName, text.tempWritten);
    return true;
  }

  // The listing's name must still stand for the very file that was read,
  // and that file be as it was read: otherwise another program wrote to it
  // or put a new listing in its place, and replacing it would lose that
  // program's work.
  bool checkListing(bool statusTimeToo) { return checkListingAt(plan.listing.name, statusTimeToo); }

  bool checkListingAt(const char* name, bool statusTimeToo) {
    FileStatus now;
    if (platform::statusOf(dir, name, &now, false) && now.type == platform::FileType::kRegular &&
        unchangedSince(now, text.listingRead, statusTimeToo)) {
      return true;
    }
    return stop(Stop::kListingChanged);
  }

  // The file about to take a name must be the one written: whoever may
  // write its directory could have put another there.
  bool checkConverted() {
    if (platform::standsFor(dir, converted, convertedFile)) return true;
    // Not ours to delete any more.
    if (progress == Progress::kStaged) progress = Progress::kNothing;
    return stop(Stop::kConvertedReplaced);
  }

  // After the exchange of the listing's name with other, the compare-and-
  // swap: the listing's name must have the converted text now, and other
  // what the listing's name held, the very file read, as read. Both are
  // looked at once, and kept, so that an undo swaps back only while both
  // names still hold them.
  bool swappedWith(const char* other) {
    if (!platform::statusOf(dir, other, &cameBack, false)) {
      // Taken to be what was meant to be there, so that the names go back.
      cameBack = text.listingRead;
      atListing = convertedFile;
      return stop(Stop::kStep, "replacing", shown(plan.listing.name));
    }
    if (!placed(plan.listing.name, &atListing, "replacing")) return false;
    if (cameBack.type == platform::FileType::kRegular && unchangedSince(cameBack, text.listingRead, false)) return true;
    return stop(Stop::kListingChanged);
  }

  // True when name still stands for the file (whatever kind) that was
  // found there.
  bool stillThere(const char* name, const FileStatus& found) {
    FileStatus now;
    return platform::statusOf(dir, name, &now, false) && platform::sameFile(now, found);
  }

  // What an exchange of this run's put under name, into what: true when
  // it is the converted text; otherwise the run stops, step having failed
  // on name where nothing could be seen there.
  bool placed(const char* name, FileStatus* what, const char* step) {
    if (!platform::statusOf(dir, name, what, false)) {
      // Taken to be what was meant to go there, so that it goes back.
      *what = convertedFile;
      return stop(Stop::kStep, step, shown(name));
    }
    if (what->type == platform::FileType::kRegular && platform::sameFile(*what, convertedFile)) return true;
    return stop(Stop::kConvertedReplaced);
  }

  // Found out before any name is made in the listing's directory, where
  // such a process could make one but never remove it again.
  bool checkMayReplace() {
    if (platform::mayReplace(dir, text.listingRead)) return true;
    return stop(Stop::kStep, "replacing", shown(plan.listing.name));
  }

  // The backup is a fresh second name of whatever the listing's name holds
  // now; only when that is the very file read does it replace the earlier
  // backup, and the converted text the listing, each in one rename. So a
  // second run meanwhile never costs this one's original: the earlier
  // backup goes only when the old text has taken its place.
  bool keepBackupAndSwap() {
    const Next linked =
        after(platform::linkUnderNewName(dir, plan.listing.name, dir, fresh), "keeping backup", plan.backup);
    if (linked != Next::kOn) return linked == Next::kOtherWay && exchange();
    progress = Progress::kFreshLink;
    if (!checkListingAt(fresh, false)) return false;
    FileStatus earlier;
    if (platform::statusOf(dir, plan.backup, &earlier, false) && platform::sameFile(earlier, text.listingRead)) {
      // The earlier backup is a second name of the listing already (a run
      // cut off before its rename): renaming one name of a file over
      // another does nothing, so the fresh one goes instead.
      platform::deleteIfOurs(dir, fresh, text.listingRead);
    } else if (platform::replaceFile(dir, fresh, plan.backup) != NameChange::kDone) {
      return stop(Stop::kStep, "keeping backup", shown(plan.backup));
    }
    progress = Progress::kBackupKept;
    if (!checkConverted()) return false;
    // The last step is an exchange of the two names, the compare-and-swap:
    // what came back must be the file read, as read, and what went in the
    // converted text, or the names go back. Nothing another program does
    // meanwhile, under a name, is lost; and under the listing's shared
    // lock a writer that locks first waits until the names are changed.
    const Next swapped =
        after(platform::exchangeFiles(dir, converted, plan.listing.name), "replacing", plan.listing.name);
    if (swapped == Next::kOn) {
      progress = Progress::kSwappedIn;
      if (!swappedWith(converted)) return false;
      // The old text under the converted text's name is a second name of
      // the backup now.
      platform::deleteIfOurs(dir, converted, text.listingRead);
      progress = Progress::kDone;
      return true;
    }
    if (swapped == Next::kStopped) return false;
    // No exchange here (Windows): the last look, and a rename.
    if (!checkListing(false) || !checkConverted()) return false;
    if (!platform::host::replacesOpenFiles()) text.releaseListing();
    if (platform::replaceFile(dir, converted, plan.listing.name) != NameChange::kDone) {
      return stop(Stop::kStep, "replacing", shown(plan.listing.name));
    }
    progress = Progress::kDone;
    return true;
  }

  // No second name for the listing (FAT has no hard links): the converted
  // text first takes the backup name, the earlier backup swapping names
  // with it, and then the backup name and the listing's swap names in one
  // step: the compare-and-swap. What came back must be the file read, or
  // both exchanges are undone. So the listing's name always holds a whole
  // text, the new one only with the old as its backup, and the earlier
  // backup goes only once the old text has taken its place.
  bool exchange() {
    if (!checkConverted()) return false;
    FileStatus earlier;
    const bool earlierThere = platform::statusOf(dir, plan.backup, &earlier, false);
    const Next staged = after(earlierThere ? platform::exchangeFiles(dir, converted, plan.backup)
                                           : platform::renameFile(dir, converted, plan.backup),
                              "keeping backup", plan.backup);
    if (staged != Next::kOn) return staged == Next::kOtherWay && moveAside();
    progress = earlierThere ? Progress::kBackupSwapped : Progress::kAtBackup;
    // Whoever may write the listing's directory could have put another
    // file under the converted text's name just before.
    if (!placed(plan.backup, &atBackup, "keeping backup")) return false;
    const Next swapped =
        after(platform::exchangeFiles(dir, plan.backup, plan.listing.name), "replacing", plan.listing.name);
    if (swapped == Next::kOtherWay) undo();
    if (swapped != Next::kOn) return swapped == Next::kOtherWay && moveAside();
    progress = earlierThere ? Progress::kExchangedAfterSwap : Progress::kExchangedAfterMove;
    if (!swappedWith(plan.backup)) return false;
    if (earlierThere) platform::deleteIfOurs(dir, converted, earlier);
    progress = Progress::kDone;
    return true;
  }

  // Neither hard links nor an exchange (FAT on older kernels, exFAT, and
  // on Windows every filesystem without hard links): the listing moves to
  // a fresh name, where it must be the file read, from there over the
  // earlier backup, and the converted text to the listing's name. From the
  // first rename to the last the listing's name is missing.
  bool moveAside() {
    if (platform::renameUnderNewName(dir, plan.listing.name, fresh) != NameChange::kDone) {
      return stop(Stop::kStep, "renaming", shown(plan.listing.name));
    }
    progress = Progress::kMovedAside;
    if (!checkListingAt(fresh, false) || !checkConverted()) return false;
    if (platform::replaceFile(dir, fresh, plan.backup) != NameChange::kDone) {
      return stop(Stop::kStep, "keeping backup", shown(plan.backup));
    }
    progress = Progress::kAsideAtBackup;
    if (platform::renameFile(dir, converted, plan.listing.name) != NameChange::kDone) {
      return stop(Stop::kStep, "replacing", shown(plan.listing.name));
    }
    progress = Progress::kDone;
    return true;
  }

  // Puts every name back as it was before the first step, one step at a
  // time from the last. Where a name could not go back, the unwinding
  // stops there: leftAt says where the previous text is, and
  // convertedAtListing or convertedAtBackup whether the converted text has
  // the listing's name or the backup's.
  void undo() {
    const platform::KeepError keep;
    const auto back = [&](const char* from, const char* to) {
      return platform::renameFile(dir, from, to) == NameChange::kDone;
    };
    for (;;) {
      switch (progress) {
        case Progress::kDone:
        case Progress::kStaged:
        case Progress::kNothing:
          return;
        // A name goes back only while it holds what this run's exchange put
        // there, as looked at right after it: whatever another program put
        // there since stays. So nothing under either name is lost, and a
        // second run's backup of the old text stays its backup.
        case Progress::kSwappedIn:
          if (stillThere(plan.listing.name, atListing) && stillThere(converted, cameBack) &&
              platform::exchangeFiles(dir, converted, plan.listing.name) != NameChange::kDone) {
            leftAt = converted;
            convertedAtListing = true;
            return;
          }
          progress = Progress::kBackupKept;
          break;
        case Progress::kExchangedAfterMove:
        case Progress::kExchangedAfterSwap:
          if (!stillThere(plan.listing.name, atListing) || !stillThere(plan.backup, cameBack)) {
            progress = Progress::kNothing;
            return;
          }
          if (platform::exchangeFiles(dir, plan.backup, plan.listing.name) != NameChange::kDone) {
            leftAt = plan.backup;
            convertedAtListing = true;
            return;
          }
          progress = progress == Progress::kExchangedAfterSwap ? Progress::kBackupSwapped : Progress::kAtBackup;
          break;
        case Progress::kBackupSwapped:
        case Progress::kAtBackup: {
          // The old text the backup already (a second run made it so), or
          // the backup name changed since: nothing goes back.
          if (stillThere(plan.backup, text.listingRead) || !stillThere(plan.backup, atBackup)) {
            progress = Progress::kNothing;
            return;
          }
          const bool swapped = progress == Progress::kBackupSwapped;
          if (swapped ? platform::exchangeFiles(dir, converted, plan.backup) != NameChange::kDone
                      : !back(plan.backup, converted)) {
            convertedAtBackup = true;
            return;
          }
          progress = Progress::kStaged;
          break;
        }
        case Progress::kAsideAtBackup:
          // The earlier backup is gone; the old text goes back.
          if (!back(plan.backup, plan.listing.name)) {
            leftAt = plan.backup;
            return;
          }
          progress = Progress::kStaged;
          break;
        case Progress::kMovedAside:
          if (!back(fresh, plan.listing.name)) {
            leftAt = fresh;
            return;
          }
          progress = Progress::kStaged;
          break;
        case Progress::kBackupKept:
          // The earlier backup is gone; a second name of the listing is no
          // backup, and the next run must find the name free. But where the
          // listing's name holds another file now (a second run replaced
          // it meanwhile), the backup name is the old text's only name,
          // and stays.
          if (platform::standsFor(dir, plan.listing.name, text.listingRead)) {
            platform::deleteIfOurs(dir, plan.backup, text.listingRead);
          }
          progress = Progress::kStaged;
          break;
        case Progress::kFreshLink:
          platform::deleteIfOurs(dir, fresh, text.listingRead);
          progress = Progress::kStaged;
          break;
      }
    }
  }

  // The one way out of a replacement that fails: whatever the steps so far
  // made or changed is put back, and one message says why. Always false,
  // for the step that fails to return.
  bool stop(Stop why, const char* operation = nullptr, const char* name = nullptr) {
    // The name may be in shownName, which the message uses again.
    char fileName[2 * kNameSize];
    const char* file = name != nullptr ? std::strcpy(fileName, name) : nullptr;
    const bool wasDone = progress == Progress::kDone;
    undo();
    outcome.status = 1;
    // The converted text stays where a message says it is; otherwise it
    // is stale or not ours, and goes.
    outcome.textLeft = (why == Stop::kStep && !wasDone) || leftAt != nullptr || convertedAtBackup;
    if (!outcome.textLeft) {
      // Gone before a signal held meanwhile ends the run.
      if (progress == Progress::kStaged) platform::deleteIfOurs(dir, converted, convertedFile);
      platform::deleteIfOurs(plan.tempDir, text.tempName, text.tempWritten);
    }
    if (leftAt != nullptr) {
      // A name that could not go back: both texts are said where they are.
      console() << "\r\nError encountered " << (file != nullptr ? operation : "replacing") << " "
                << (file != nullptr ? file : shown(plan.listing.name)) << ", previous text left in " << shown(leftAt);
      console() << ", converted text left in " << shownConverted() << "\a\n";
    } else {
      switch (why) {
        case Stop::kStep:
          console() << "\r\nError encountered " << operation << " " << file << ", converted text left in "
                    << shownConverted() << "\a\n";
          break;
        case Stop::kListingChanged:
          console() << "\r\nError encountered: " << plan.typed << " changed while being converted, run again\a\n";
          break;
        case Stop::kConvertedReplaced:
          console() << "\r\nError encountered: " << shownConverted()
                    << " was replaced by another file, listing left unchanged\a\n";
          break;
        case Stop::kDirectoryNotSynced:
          console() << "\r\nError encountered " << operation << " " << file << "\a\n";
          break;
      }
    }
    if (file != nullptr) platform::errorDescription(file);
    return false;
  }

  // A name of the listing's directory as messages give it.
  const char* shown(const char* name) {
    std::snprintf(shownName, sizeof shownName, "%s%s", plan.listing.shown, name);
    return shownName;
  }
  const char* shownConverted() {
    if (convertedAtListing) return shown(plan.listing.name);
    if (convertedAtBackup) return shown(plan.backup);
    return progress == Progress::kNothing && plan.arrival != Arrival::kInPlace ? converted : shown(converted);
  }
  const char* shownDirectory() {
    if (plan.listing.shown[0] == '\0') return ".";
    std::strcpy(shownName, plan.listing.shown);
    return shownName;
  }

  ReplacePlan& plan;
  const ConvertedText& text;
  Handle dir;                          // the listing's directory
  const char* converted;               // the converted text's name: in tempDir, then in dir
  FileStatus convertedFile;            // the file that has it
  Handle copy = platform::kNoHandle;   // a copy made in the listing's directory
  char staged[kNameSize] = {};         // the converted text's name there, where it got one
  char fresh[kNameSize] = {};          // the listing's fresh second name, or where it was moved
  char shownName[2 * kNameSize] = {};  // a name as the last message gave it
  Progress progress = Progress::kNothing;
  // What this run's exchanges put under the backup's name and the
  // listing's: only what is still there goes back.
  FileStatus atBackup;
  FileStatus atListing;
  FileStatus cameBack;              // and what the last exchange brought back
  const char* leftAt = nullptr;     // where the previous text is, when it could not go back
  bool convertedAtListing = false;  // the converted text could not leave the listing's name
  bool convertedAtBackup = false;   // nor the backup's
  Replaced outcome;
};

}  // namespace

bool makeBackupName(const char* listing, char* backup) {
  const std::size_t length = std::strlen(listing);
  const char* fileName = platform::fileNamePart(listing);
  const char* dot = std::strchr(fileName, '.');
  const std::size_t kept = dot != nullptr ? static_cast<std::size_t>(dot - listing) : length;
  // Too long for the whole name, or for its own directory entry.
  const std::size_t entry = kept - static_cast<std::size_t>(fileName - listing) + sizeof kBackupSuffix - 1;
  if (kept + sizeof kBackupSuffix > kNameSize || entry > platform::kEntryNameMax) return false;
  std::memcpy(backup, listing, kept);
  std::memcpy(backup + kept, kBackupSuffix, sizeof kBackupSuffix);
  return true;
}

int planReplacement(const char* typed, ReplacePlan* plan) {
  plan->typed = typed;
  char refused[kNameSize];
  if (!platform::locate(typed, &plan->listing, refused))
    return reportOpeningFailure(refused[0] != '\0' ? refused : typed);
  // No name can change on a read-only filesystem, or in a directory this
  // user may not write: refused before the conversion rather than after
  // it, as any other refusal. A listing that is not there is left to the
  // open to report.
  FileStatus found;
  const bool there = platform::statusOf(plan->listing.dir, plan->listing.name, &found, false);
  // What is not a regular file is left to the open to report as such.
  const bool writable = !there || found.type != platform::FileType::kRegular || platform::mayWriteIn(plan->listing.dir);
  if (!writable || !makeBackupName(plan->listing.name, plan->backup)) {
    if (writable) platform::recordNameTooLong();
    const int status = reportOpeningFailure(typed);
    closePlan(plan);
    return status;
  }
  // Replacing the listing by its own backup would keep no backup at all.
  // A backup that is only a second name of the listing (left by a run that
  // was cut off between its link and its rename) is an earlier backup like
  // any other; the same entry is one whose name differs at most in case,
  // as on a filesystem that ignores case.
  FileStatus backup;
  if (std::strcmp(plan->listing.name, plan->backup) == 0 ||
      (there && equalIgnoringCase(plan->listing.name, plan->backup) &&
       platform::statusOf(plan->listing.dir, plan->backup, &backup, false) && platform::sameFile(found, backup))) {
    console() << "\r\nError encountered: " << typed << " is named like its own backup " << plan->listing.shown
              << plan->backup << "\a\n";
    closePlan(plan);
    return 1;
  }
  plan->arrival = arrivalFor(plan->listing.dir);
  plan->tempDir = plan->arrival == Arrival::kInPlace ? plan->listing.dir : platform::kHere;
  return 0;
}

void closePlan(ReplacePlan* plan) {
  if (plan->listing.dir != platform::kNoHandle) platform::closeHandle(plan->listing.dir);
  plan->listing.dir = platform::kNoHandle;
}

Replaced replaceListing(ReplacePlan& plan, const ConvertedText& text) { return Replacement(plan, text).run(); }

}  // namespace veskor
