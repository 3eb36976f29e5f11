// Backup and replacement: the converted text brought into the listing's
// directory, then the names changed there by the plan's strategy, a short
// list of steps run by one loop. Each step that succeeds leaves its
// inverse in a journal, with what its names held right after it.
//
//   the strategies   the steps of each way of changing the names
//   the arrival      the converted text in the listing's directory
//   the loop         each step's check, its change, its inverse
//   the undo         the journal popped, and one message
#include "driver/replace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/system.h"

namespace veskor {

using platform::console;
using platform::FileStatus;
using platform::FileType;
using platform::Handle;
using platform::kNameSize;
using platform::NameChange;

namespace {

// The names a replacement changes, all in the listing's directory.
enum Name : int {
  kListing,
  kBackup,
  kConverted,  // the converted text's
  kFresh,      // a fresh temporary name: a second name of the listing
  kAside,      // a fresh temporary name: the earlier backup moved aside
  kNames,
};

enum class Change {
  kLink,            // a second name of `from`, under the fresh name `to`
  kMove,            // `from` renamed to `to`, never over anything
  kReplace,         // `from` renamed over `to`
  kExchange,        // the two names swapped in one step
  kExchangeOrMove,  // kExchange where `to` exists, kMove where it does not
};

// What a step makes sure of, before it or, for the after checks, right
// after it, on the names as they were looked at then.
enum class Check {
  kNone,
  kConverted,  // before: `from` is the converted text
  kLastLook,   // before: the listing's name the file read, as read, and `from` the converted text
  kFileRead,   // after: `to` is the file read, as read
  kPlaced,     // after: `to` is the converted text
  kSwapped,    // after: kPlaced, and `from` the file read, as read: the compare-and-swap
};

struct Step {
  Change change;
  Name from;
  Name to;
  Check before;
  Check after;
  bool onlyWithBackup = false;  // skipped where there is no earlier backup
  bool closesListing = false;   // the listing is closed first where the host cannot rename an open file
};

// -- the strategies --
//
// A link or an exchange that the filesystem refuses as a kind of change
// it cannot make changed nothing: once the journal is popped the next
// strategy (plan.h's instead) starts from the directory as it was. The one
// link of a strategy is its first step.

// The earlier backup goes last, when the converted text has taken the
// listing's name; the old text under the converted text's name is then a
// second name of the backup.
constexpr Step kLinkAndExchange[] = {
    {Change::kLink, kListing, kFresh, Check::kNone, Check::kFileRead},
    {Change::kExchangeOrMove, kFresh, kBackup, Check::kNone, Check::kNone},
    {Change::kExchange, kConverted, kListing, Check::kConverted, Check::kSwapped},
};
// No compare-and-swap: a last look, then the move over the listing, which
// the fresh link's name keeps; the earlier backup is replaced last.
constexpr Step kLinkAndRename[] = {
    {Change::kLink, kListing, kFresh, Check::kNone, Check::kFileRead},
    {Change::kReplace, kConverted, kListing, Check::kLastLook, Check::kNone, false, true},
    {Change::kReplace, kFresh, kBackup, Check::kNone, Check::kNone},
};
constexpr Step kExchangeOnly[] = {
    {Change::kExchangeOrMove, kConverted, kBackup, Check::kConverted, Check::kPlaced},
    {Change::kExchange, kBackup, kListing, Check::kNone, Check::kSwapped},
};
constexpr Step kMoveAside[] = {
    {Change::kMove, kBackup, kAside, Check::kNone, Check::kNone, true},
    {Change::kMove, kListing, kBackup, Check::kNone, Check::kFileRead, false, true},
    {Change::kMove, kConverted, kListing, Check::kConverted, Check::kNone},
};

// In the order of Strategy's values.
constexpr std::span<const Step> kStrategies[] = {kLinkAndExchange, kLinkAndRename, kExchangeOnly, kMoveAside};

// What a name held when it was looked at: nothing, or a file.
struct Seen {
  bool there = false;
  FileStatus file;
};

bool same(const Seen& a, const Seen& b) {
  return a.there == b.there && (!a.there || (a.file.type == b.file.type && platform::sameFile(a.file, b.file)));
}

bool holds(const Seen& seen, const FileStatus& file) {
  return seen.there && seen.file.type == FileType::kRegular && platform::sameFile(seen.file, file);
}

// True when nothing has written to or cut the file since it was read. Our
// own link of it changes its status time, and only that.
bool unchangedSince(const Seen& now, const FileStatus& then, bool statusTimeToo) {
  return holds(now, then) && now.file.size == then.size && now.file.modified == then.modified &&
         (!statusTimeToo || now.file.changed == then.changed);
}

enum class Inverse { kRemove, kMoveBack, kExchangeBack };

// A step's inverse, with what its names held right after the step.
struct Undo {
  Inverse inverse;
  Name first;  // removed, moved back to second, or swapped with it
  Name second;
  Seen atFirst;
  Seen atSecond;
  // The earlier backup went under first and the old text under the
  // backup's name: that goes back only while the listing's name still
  // holds the file read. Otherwise another run has replaced the listing,
  // and the old text is its backup.
  bool keepsEarlier = false;
};

// Why a replacement stops; each has its own message.
enum class Stop { kStep, kListingChanged, kConvertedReplaced, kDirectoryNotSynced };

// How a strategy's steps ended.
enum class Ran { kDone, kRefused, kStopped };

class Replacement {
 public:
  Replacement(ReplacePlan& plan, const ConvertedText& text)
      : plan(plan), text(text), dir(plan.listing.dir), convertedFile(text.tempWritten) {}

  Replaced run() {
    // Nothing to replace: the listing is its own conversion already. It
    // must still be the very file read, as read.
    if (!text.lowered && platform::sameData(text.listing, text.temp)) {
      outcome.unchanged = listingAsRead(true);
      return outcome;
    }
    // Found out before any name is made in the listing's directory, where
    // such a process could make one but never remove it again.
    if (!platform::mayReplace(dir, text.listingRead)) {
      stop(Stop::kStep, "replacing", shown(plan.listing.name));
      return outcome;
    }
    // From the first name change to the sync of the directory the names
    // change undisturbed: a signal that would end the run waits, and no
    // longer removes the temporary file, whose text a message may name.
    const platform::HeldSignals held;
    platform::system().removeOnSignal(platform::kHere, nullptr, nullptr);
    if (arrive() && listingAsRead(true)) {
      Strategy strategy = plan.strategy;
      Ran ran;
      while ((ran = runSteps(kStrategies[static_cast<int>(strategy)], &strategy)) == Ran::kRefused) {
      }
      // Every name is right, but a crash now could still undo the renames.
      if (ran == Ran::kDone && !platform::syncHandle(dir)) {
        stop(Stop::kDirectoryNotSynced, "syncing directory", plan.listing.shown[0] == '\0' ? "." : plan.listing.shown);
      }
    }
    // What the run has to say is out before a signal held meanwhile ends it.
    console().flush();
    return outcome;
  }

 private:
  // -- the arrival --

  // The converted text must lie in the listing's directory before any name
  // changes there: the temporary file itself where it lies there already,
  // a second name made for it there, or a synced copy with the listing's
  // owner and rights.
  bool arrive() {
    if (plan.arrival == Arrival::kInPlace) return true;
    if (plan.arrival == Arrival::kLinked) {
      switch (platform::linkOpenFileUnderNewName(text.temp, dir, staged)) {
        case NameChange::kDone:
          return staging();
        case NameChange::kNotHere:
        case NameChange::kCrossDevice:
          break;  // no /proc, another mount after all, no hard links: a copy
        case NameChange::kFailed:
          return stop(Stop::kStep, "linking", shown(staged));
      }
    }
    FileStatus made;
    const Handle copy = platform::createTempFile(dir, staged, &made);
    if (copy == platform::kNoHandle) return stop(Stop::kStep, "creating", shown(staged));
    // The copy's removal on a signal is not wanted: a message may name it.
    platform::system().removeOnSignal(platform::kHere, nullptr, nullptr);
    const char* step = !platform::copyData(text.temp, copy)                                      ? "copying to"
                       : platform::copyOwner(text.listing, copy) == platform::OwnerCopy::kFailed ? "copying owner to"
                       : !platform::copyPermissions(text.listing, copy) ? "copying permissions to"
                       : !platform::copyAttributes(text.listing, copy)  ? "copying attributes to"
                       : !platform::syncHandle(copy)                    ? "copying to"
                                                                        : nullptr;
    {
      // Synced, the copy is known by its name and status from now on.
      const platform::KeepError keep;
      platform::closeHandle(copy);
    }
    if (step != nullptr) {
      // A copy begun is removed: the converted text is where it was.
      platform::deleteIfOurs(dir, staged, made);
      return stop(Stop::kStep, step, shown(staged));
    }
    convertedFile = made;
    return staging();
  }

  // The converted text is at staged in the listing's directory: the name
  // in the current directory is not needed any more.
  bool staging() {
    convertedHere = true;
    names[kConverted] = staged;
    removeOurs(plan.tempDir, text.tempName, text.tempName, text.tempWritten);
    return true;
  }

  // -- the loop --

  // Runs one strategy's steps: kRefused, with strategy set to the next,
  // where the filesystem refused a kind of change.
  Ran runSteps(std::span<const Step> steps, Strategy* strategy) {
    journalSize = 0;
    if (!look(kBackup, &seen[kBackup])) return stopped(stop(Stop::kStep, "keeping backup", shown(plan.backup)));
    earlier = seen[kBackup];
    // As the checks before the first step found them.
    seen[kListing] = {true, text.listingRead};
    seen[kConverted] = {true, convertedFile};
    seen[kFresh] = seen[kAside] = Seen{};
    for (const Step& step : steps) {
      if (step.onlyWithBackup && !seen[kBackup].there) continue;
      if (!checkBefore(step)) return Ran::kStopped;
      if (step.closesListing) releaseListing();
      const bool exchange =
          step.change == Change::kExchange || (step.change == Change::kExchangeOrMove && seen[step.to].there);
      const NameChange changed = make(step, exchange);
      if (changed == NameChange::kNotHere) {
        *strategy = instead(*strategy, step.change == Change::kLink ? Refused::kLinks : Refused::kExchanges);
        releaseListing();
        if (!unwind()) return stopped(stop(Stop::kStep, doing(step), shownOf(step)));
        return Ran::kRefused;
      }
      if (changed != NameChange::kDone) return stopped(stop(Stop::kStep, doing(step), shownOf(step)));
      if (!record(step, exchange) || !checkAfter(step)) return Ran::kStopped;
    }
    commit();
    return Ran::kDone;
  }

  static Ran stopped(bool) { return Ran::kStopped; }

  // Closes the listing where the host can neither rename over nor remove
  // a name of a file that is open.
  void releaseListing() {
    if (!platform::system().replacesOpenFiles()) text.releaseListing();
  }

  NameChange make(const Step& step, bool exchange) {
    const char* from = names[step.from];
    switch (step.change) {
      case Change::kLink:
        return platform::linkUnderNewName(dir, from, dir, fresh);
      case Change::kReplace:
        return platform::replaceFile(dir, from, names[step.to]);
      case Change::kExchange:
      case Change::kExchangeOrMove:
      case Change::kMove:
        break;
    }
    if (exchange) return platform::exchangeFiles(dir, from, names[step.to]);
    if (step.to == kAside) return platform::renameUnderNewName(dir, from, aside);
    return platform::renameFile(dir, from, names[step.to]);
  }

  // Looks at what both names of a step that succeeded hold now, and puts
  // its inverse on the journal. Where a look fails, what the step was
  // meant to leave is taken instead, so that an undo puts it back; a step
  // with a check after it then fails.
  bool record(const Step& step, bool exchange) {
    if (exchange) {
      std::swap(seen[step.from], seen[step.to]);
    } else {
      seen[step.to] = seen[step.from];
      if (step.change != Change::kLink) seen[step.from] = Seen{};
    }
    const bool looked = look(step.from, &seen[step.from]) && look(step.to, &seen[step.to]);
    if (step.change == Change::kLink) {
      push({Inverse::kRemove, step.to, step.to, seen[step.to], seen[step.to]});
    } else if (exchange) {
      push({Inverse::kExchangeBack, step.from, step.to, seen[step.from], seen[step.to],
            step.to == kBackup && earlier.there && holds(seen[kBackup], text.listingRead)});
    } else if (step.change != Change::kReplace) {
      push({Inverse::kMoveBack, step.to, step.from, seen[step.to], seen[step.from]});
    } else if (step.from != kFresh) {
      // The listing renamed over goes back from the fresh link, which the
      // last look found to be it, once the converted text has its own name
      // again: moves, since a host that cannot exchange names cannot rename
      // over an open file. The fresh link's own move over the earlier
      // backup is the last step, and has no inverse.
      push({Inverse::kMoveBack, kFresh, step.to, seen[kFresh], Seen{}});
      push({Inverse::kMoveBack, step.to, step.from, seen[step.to], seen[step.from]});
    }
    if (looked || step.after == Check::kNone) return true;
    return stop(Stop::kStep, doing(step), shownOf(step));
  }

  void push(const Undo& undo) { journal[journalSize++] = undo; }

  bool checkBefore(const Step& step) {
    // An exchange would move a directory into a name of ours, where no
    // backup can be kept.
    const bool movesBackup = step.from == kBackup || (step.to == kBackup && step.change == Change::kExchangeOrMove);
    if (movesBackup && seen[kBackup].there && seen[kBackup].file.type == FileType::kDirectory) {
      platform::recordError(EISDIR);
      return stop(Stop::kStep, doing(step), shownOf(step));
    }
    return (step.before != Check::kLastLook || listingAsRead(false)) &&
           (step.before == Check::kNone || convertedThere(step.from));
  }

  bool checkAfter(const Step& step) {
    const Seen& read = seen[step.after == Check::kFileRead ? step.to : step.from];
    if (step.after != Check::kFileRead && step.after != Check::kNone && !holds(seen[step.to], convertedFile)) {
      return stop(Stop::kConvertedReplaced);
    }
    return step.after == Check::kNone || step.after == Check::kPlaced ||
           unchangedSince(read, text.listingRead, false) || stop(Stop::kListingChanged);
  }

  // Every name is right: this run's other names go, the old text's second
  // name and the earlier backup.
  void commit() {
    journalSize = 0;
    for (const Name name : {kConverted, kFresh, kAside}) {
      if (seen[name].there) removeOurs(dir, names[name], shown(names[name]), seen[name].file);
    }
  }

  // Removes name of the directory d while it holds file, and says so on
  // standard error where that fails.
  void removeOurs(Handle d, const char* name, const char* shownName, const FileStatus& file) {
    if (platform::deleteIfOurs(d, name, file)) return;
    const platform::KeepError keep;
    platform::recordError(errno);
    reportWhy(std::string(shownName) + " left behind: " + platform::errorText());
  }

  // The listing's name must still stand for the very file that was read,
  // and that file be as it was read: otherwise another program wrote to it
  // or put a new listing in its place, and replacing it would lose that
  // program's work.
  bool listingAsRead(bool statusTimeToo) {
    Seen now;
    return (look(kListing, &now) && unchangedSince(now, text.listingRead, statusTimeToo)) ||
           stop(Stop::kListingChanged);
  }

  // The file about to take a name must be the one written: whoever may
  // write its directory could have put another there.
  bool convertedThere(Name name) {
    return platform::standsFor(dir, names[name], convertedFile) || stop(Stop::kConvertedReplaced);
  }

  // What name holds now; false, with the error recorded, when that cannot
  // be known.
  bool look(Name name, Seen* into) {
    const platform::ErrorState before = platform::savedError();
    FileStatus now;
    if (platform::statusOf(dir, names[name], &now, false)) {
      *into = {true, now};
      return true;
    }
    if (platform::savedError().systemError != ENOENT) return false;
    platform::restoreError(before);
    *into = Seen{};
    return true;
  }

  // What name holds now, or known where that cannot be known.
  Seen lookNow(Name name, const Seen& known = Seen{}) {
    const platform::KeepError keep;
    Seen now;
    return look(name, &now) ? now : known;
  }

  // -- the undo --

  // Pops the journal, each inverse made only while both its names hold
  // what was recorded: whatever another program put there since stays.
  // False where an inverse could not be made: the journal stops there.
  bool unwind() {
    const platform::KeepError keep;
    while (!stuck && journalSize > 0) {
      const Undo& undo = journal[journalSize - 1];
      // A name that cannot be looked at is taken to hold it, so that it goes back.
      const bool unchanged =
          same(lookNow(undo.first, undo.atFirst), undo.atFirst) &&
          (undo.inverse == Inverse::kRemove || same(lookNow(undo.second, undo.atSecond), undo.atSecond));
      if (unchanged && undo.keepsEarlier && !holds(lookNow(kListing), text.listingRead)) {
        // The old text is another run's backup now; the earlier backup goes.
        platform::deleteIfOurs(dir, names[undo.first], undo.atFirst.file);
      } else if (unchanged && !invert(undo)) {
        stuck = true;
        return false;
      }
      --journalSize;
    }
    return !stuck;
  }

  // Makes undo's inverse, and takes what the names hold then to be what
  // it left there.
  bool invert(const Undo& undo) {
    const char* first = names[undo.first];
    const char* second = names[undo.second];
    const bool made = undo.inverse == Inverse::kRemove ? platform::deleteIfOurs(dir, first, undo.atFirst.file)
                      : undo.inverse == Inverse::kMoveBack
                          ? platform::renameFile(dir, first, second) == NameChange::kDone
                          : platform::exchangeFiles(dir, first, second) == NameChange::kDone;
    if (!made) return false;
    if (undo.inverse == Inverse::kExchangeBack) std::swap(seen[undo.first], seen[undo.second]);
    if (undo.inverse == Inverse::kMoveBack) seen[undo.second] = seen[undo.first];
    if (undo.inverse != Inverse::kExchangeBack) seen[undo.first] = Seen{};
    return true;
  }

  // The one way out of a replacement that fails: the journal is popped,
  // and one message says why, and where the texts are when that is not
  // where they were. Always false, for the step that fails to return.
  bool stop(Stop why, const char* operation = nullptr, const char* name = nullptr) {
    // The name may be in shownName, which the message uses again.
    const std::string file = name != nullptr ? name : "";
    const std::string reason = why == Stop::kStep || why == Stop::kDirectoryNotSynced
                                   ? std::string(operation) + " " + file + ": " + platform::errorText()
                                   : "";
    // The listing's handle is not needed any more, and may be in the way.
    releaseListing();
    unwind();
    outcome.status = 1;
    // The converted text stays where a message says it is; otherwise it
    // is stale or not ours, and goes.
    outcome.textLeft = why == Stop::kStep || stuck;
    if (!outcome.textLeft) {
      // Gone before a signal held meanwhile ends the run.
      if (convertedHere && plan.arrival != Arrival::kInPlace) {
        removeOurs(dir, names[kConverted], shown(names[kConverted]), convertedFile);
      }
      removeOurs(plan.tempDir, text.tempName, plan.arrival == Arrival::kInPlace ? shown(text.tempName) : text.tempName,
                 text.tempWritten);
    }
    const std::string left = whereTextsAre();
    if (outcome.textLeft) {
      console() << "\r\nError encountered " << (why == Stop::kStep ? operation : "replacing") << " "
                << (why == Stop::kStep ? file.c_str() : shown(plan.listing.name)) << left.c_str()
                << ", converted text left in " << shownConverted() << "\a\n";
    }
    if (why == Stop::kListingChanged || why == Stop::kConvertedReplaced) {
      const std::string changed = why == Stop::kListingChanged
                                      ? "changed while being converted"
                                      : std::string(shownConverted()) + " was replaced by another file";
      if (!stuck) {
        console() << "\r\nError encountered: " << (why == Stop::kListingChanged ? plan.typed : changed.c_str())
                  << (why == Stop::kListingChanged ? " changed while being converted, run again\a\n"
                                                   : ", listing left unchanged\a\n");
      }
      reportWhy(changed + left);
      return false;
    }
    if (why == Stop::kDirectoryNotSynced)
      console() << "\r\nError encountered " << operation << " " << file.c_str() << "\a\n";
    reportWhy(reason);
    return false;
  }

  // Where the previous text and the earlier backup are, as the names hold
  // them now, where that is not where they were: ", previous text left in
  // X" and the like, for the message. Where the listing's name holds
  // another file and the backup's the old text, another run or program
  // replaced the listing and the old text is its backup: the earlier
  // backup under a name of ours goes.
  std::string whereTextsAre() {
    const platform::KeepError keep;
    // A name that cannot be looked at is taken to hold what it held last.
    Seen now[kNames];
    for (int name = 0; name < kNames; ++name) now[name] = lookNow(static_cast<Name>(name), seen[name]);
    const FileStatus& read = text.listingRead;
    const bool listingKept = holds(now[kListing], read);
    const bool superseded = !stuck && !listingKept && holds(now[kBackup], read);
    std::string left;
    bool previousSaid = listingKept;
    for (const Name name : {kConverted, kFresh, kAside, kBackup}) {
      if (name == kConverted && !convertedHere) continue;
      if (name == kBackup && !(listingKept && holds(now[kBackup], read))) continue;
      if (holds(now[name], read)) {
        left += previousSaid ? ", second name of " + std::string(shown(plan.listing.name)) + " left in "
                             : ", previous text left in ";
        left += shown(names[name]);
        previousSaid = true;
      } else if (earlier.there && same(now[name], earlier) && !same(now[kBackup], earlier)) {
        if (superseded && platform::deleteIfOurs(dir, names[name], earlier.file)) continue;
        left += ", earlier backup left in " + std::string(shown(names[name]));
      }
    }
    if (!previousSaid && !superseded && holds(now[kBackup], read)) {
      left += ", previous text left in " + std::string(shown(plan.backup));
    }
    return left;
  }

  void reportWhy(const std::string& reason) { platform::reportWhy(plan.typed, reason.c_str()); }

  // A name of the listing's directory as messages give it.
  const char* shown(const char* name) {
    std::snprintf(shownName, sizeof shownName, "%s%s", plan.listing.shown, name);
    return shownName;
  }
  const char* shownOf(const Step& step) { return shown(step.to == kListing ? plan.listing.name : plan.backup); }
  static const char* doing(const Step& step) { return step.to == kListing ? "replacing" : "keeping backup"; }
  // Where the converted text is: under a name of ours, or under the
  // listing's or the backup's where it could not leave them.
  const char* shownConverted() {
    if (!convertedHere) return text.tempName;
    for (const Name name : {kConverted, kListing, kBackup}) {
      if (holds(lookNow(name), convertedFile)) return shown(names[name]);
    }
    return shown(names[kConverted]);
  }

  ReplacePlan& plan;
  const ConvertedText& text;
  Handle dir;  // the listing's directory
  // Each Name's entry there.
  const char* names[kNames] = {plan.listing.name, plan.backup, text.tempName, fresh, aside};
  Seen seen[kNames];                                       // what each held at the last look
  Seen earlier;                                            // the earlier backup, as the strategy found it
  FileStatus convertedFile;                                // the file that has the converted text
  bool convertedHere = plan.arrival == Arrival::kInPlace;  // it has a name in the listing's directory
  char staged[kNameSize] = {};                             // the converted text's name there, where it got one
  char fresh[kNameSize] = {};                              // kFresh
  char aside[kNameSize] = {};                              // kAside
  char shownName[2 * kNameSize] = {};                      // a name as the last message gave it
  Undo journal[4];                                         // a strategy's inverses, the last on top
  int journalSize = 0;
  bool stuck = false;  // an inverse could not be made: the names stay as they are
  Replaced outcome;
};

}  // namespace

Replaced replaceListing(ReplacePlan& plan, const ConvertedText& text) { return Replacement(plan, text).run(); }

}  // namespace veskor
