// Backup and replacement.
#include "driver/replace.h"

#include <cstring>

#include "platform/platform.h"

namespace veskor {

using platform::console;
using platform::FileStatus;
using platform::kNameSize;
using platform::NameChange;

namespace {

constexpr char kBackupSuffix[] = ".BAK";

using platform::sameFile;

// True when what was found now is a regular file, the one found then.
bool sameRegularFile(const FileStatus& now, const FileStatus& then) {
  return now.type == platform::FileType::kRegular && sameFile(now, then);
}

// True when nothing has written to, cut or replaced the file in between.
// Our own link and unlink of a backup change its status time, and only that.
bool unchangedSince(const FileStatus& now, const FileStatus& then, bool statusTimeToo) {
  return sameRegularFile(now, then) && now.size == then.size && now.modified == then.modified &&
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

// The file that the listing's name stands for, and the directory it lies in.
bool locateListing(const char* listing, char* target, char* dir) {
  // Through a symbolic link the file it points to is replaced, and the
  // link stays a link, so every area that shares the listing sees it.
  if (!platform::resolveLink(listing, target)) return false;
  platform::directoryPart(target, dir);
  return true;
}

// One replacement: its steps in order, and what they have done so far, so
// that a step that fails can undo the others and leave every name as it was.
class Replacement {
 public:
  Replacement(const char* listing, const char* temp, const FileStatus& listingRead, const FileStatus& tempWritten,
              bool tempTakesName)
      : listing(listing),
        temp(temp),
        converted(temp),
        listingRead(listingRead),
        tempWritten(tempWritten),
        convertedWritten(tempWritten),
        tempTakesName(tempTakesName) {}

  void run() {
    if (!locateListing(listing, target, dir)) stop(Stop::kStep, "resolving", listing);
    if (!makeBackupName(target, backup)) {
      platform::recordNameTooLong();
      stop(Stop::kStep, "naming the backup of", target);
    }
    stage();
    checkListingUnchanged(true);
    checkConvertedIsOurs();
    // Found out before the backup link, which such a process could make
    // but never remove again.
    if (!platform::mayReplace(target, dir)) stop(Stop::kStep, "replacing", target);
    dropEarlierBackup();
    while (keepBackupAndSwap() == Swap::kCrossDevice) {
      if (copyTakesTheName) stop(Stop::kStep, "replacing", target);
      stageBeside();
      checkListingUnchanged(false);
    }
    swapped = true;
    if (copyTakesTheName) deleteIfOurs(temp, tempWritten);
    // Every name is right, but a crash now could still undo the rename.
    if (!platform::syncDirectory(dir)) stop(Stop::kDirectoryNotSynced, "syncing directory", dir);
  }

 private:
  enum class Swap { kDone, kCrossDevice, kNotHere };
  // Why a replacement stops; each has its own message.
  enum class Stop { kStep, kListingChanged, kConvertedReplaced, kDirectoryNotSynced };

  // The converted text must lie on the listing's filesystem before any
  // name changes there: a copy beside the listing, synced, otherwise. The
  // temporary file was given the listing's access only where it was found
  // to lie there; it is not asked again, so that it never takes the name
  // without.
  void stage() {
    if (!tempTakesName) stageBeside();
  }

  // Copies the converted text into a new file beside the listing, with the
  // listing's owner and rights, and on disk before anything is renamed.
  void stageBeside() {
    staged[0] = '\0';
    const platform::Handle handle = platform::createTempFile(dir, staged);
    if (handle == platform::kNoHandle) stop(Stop::kStep, "creating", staged);
    stagedMade = true;
    bool copied = platform::copyFileTo(temp, handle);
    if (copied && !copyOwnershipFrom(target, handle)) copyOwnershipFrom(temp, handle);
    copied = copied && platform::syncHandle(handle) && platform::statusOf(handle, &convertedWritten);
    if (platform::closeHandle(handle) != 0 || !copied) stop(Stop::kStep, "copying to", staged);
    converted = staged;
    copyTakesTheName = true;
  }

  static bool copyOwnershipFrom(const char* name, platform::Handle to) {
    const platform::KeepError keep;
    const platform::Handle from = platform::openShared(name, platform::kOpenRead, platform::Sharing::kDenyNone);
    if (from == platform::kNoHandle) return false;
    platform::copyOwnership(from, to);
    platform::closeHandle(from);
    return true;
  }

  // The listing's name must still stand for the very file that was read,
  // as it was read: otherwise another program wrote to it or put a new
  // listing in its place, and replacing it would lose that program's work.
  void checkListingUnchanged(bool statusTimeToo) {
    FileStatus now;
    if (platform::statusOf(target, &now, true) && unchangedSince(now, listingRead, statusTimeToo)) return;
    // The converted text is stale; a copy beside the listing goes in undo.
    deleteIfOurs(temp, tempWritten);
    stop(Stop::kListingChanged);
  }

  // The file about to take the listing's name must be the one written:
  // whoever may write the current directory could have put another there.
  void checkConvertedIsOurs() {
    if (!standsFor(converted, convertedWritten)) convertedReplaced();
  }

  [[noreturn]] void convertedReplaced() {
    if (copyTakesTheName) stagedMade = false;  // not ours to delete any more
    stop(Stop::kConvertedReplaced);
  }

  void dropEarlierBackup() {
    if (!platform::deleteFile(backup)) stop(Stop::kStep, "deleting", backup);
  }

  // Puts the converted text under the listing's name and the old text
  // under the backup name. Comes back only when that is done, or when the
  // two names lie on different mounts and every name is as it was.
  Swap keepBackupAndSwap() {
    checkConvertedIsOurs();
    switch (platform::linkFile(target, backup)) {
      case NameChange::kDone:
        // The backup is a second name of the listing; one atomic rename
        // then moves the converted text under the listing's name.
        linked = true;
        checkConvertedIsOurs();
        return afterMove(platform::replaceFile(converted, target));
      case NameChange::kCrossDevice:
        return Swap::kCrossDevice;
      case NameChange::kNotHere:
        break;
      case NameChange::kFailed:
        stop(Stop::kStep, "keeping backup", backup);
    }
    const Swap swap = swapThroughBackup();
    if (swap != Swap::kNotHere) return swap;
    // Nor that (no hard links and no swap of names: FAT on older kernels,
    // exFAT, and on Windows every filesystem without hard links): the
    // listing moves to the backup name and the converted text to the
    // listing's; neither rename replaces a file.
    if (platform::renameFile(target, backup) != NameChange::kDone) stop(Stop::kStep, "renaming", target);
    movedAside = true;
    checkConvertedIsOurs();
    return afterMove(platform::renameFile(converted, target));
  }

  // No second name for the listing: FAT has no hard links, and a system
  // that protects them refuses one of a file that is not ours to write.
  // The converted text then takes the backup name, beside the listing, and
  // the two swap names in one step: the listing's name never goes without
  // a whole text, and the old text never leaves the listing's directory.
  // kNotHere, with every name as it was, where no two names can be swapped.
  Swap swapThroughBackup() {
    if (!platform::host::namesCanBeSwapped()) return Swap::kNotHere;
    checkConvertedIsOurs();
    const NameChange moved = platform::renameFile(converted, backup);
    if (moved == NameChange::kCrossDevice) return Swap::kCrossDevice;
    if (moved != NameChange::kDone) stop(Stop::kStep, "keeping backup", backup);
    convertedAtBackup = true;
    // What was moved must be the file written: whoever may write the
    // current directory could have put another under its name just before
    // the move. Whatever it is, it goes back where it came from.
    FileStatus now;
    if (!platform::statusOf(backup, &now, false)) stop(Stop::kStep, "keeping backup", backup);
    if (!sameRegularFile(now, convertedWritten)) convertedReplaced();
    switch (platform::exchangeFiles(backup, target)) {
      case NameChange::kDone:
        convertedAtBackup = false;
        return Swap::kDone;
      case NameChange::kNotHere:
        undoNames();
        // The converted text could not be moved back; nothing more is tried.
        if (convertedAtBackup) stop(Stop::kStep, "replacing", target);
        return Swap::kNotHere;
      case NameChange::kCrossDevice:
      case NameChange::kFailed:
        break;
    }
    stop(Stop::kStep, "replacing", target);
  }

  // What a move of the converted text under the listing's name leaves to do.
  Swap afterMove(NameChange outcome) {
    if (outcome == NameChange::kDone) return Swap::kDone;
    if (outcome != NameChange::kCrossDevice) stop(Stop::kStep, "replacing", target);
    undoNames();
    return Swap::kCrossDevice;
  }

  // Puts the listing's and the backup's names back as they were.
  void undoNames() {
    const platform::KeepError keep;
    if (linked) platform::deleteFile(backup);
    if (movedAside) platform::renameFile(backup, target);
    // The converted text stays under the backup name where it cannot go back,
    // and the message then says so.
    if (convertedAtBackup && platform::renameFile(backup, converted) == NameChange::kDone) convertedAtBackup = false;
    linked = false;
    movedAside = false;
  }

  // True when the name itself (not what a link there points to) is the
  // regular file that was written.
  static bool standsFor(const char* name, const FileStatus& written) {
    FileStatus now;
    return platform::statusOf(name, &now, false) && sameRegularFile(now, written);
  }

  // Removes a file of ours, and nothing that another program put under its name.
  static void deleteIfOurs(const char* name, const FileStatus& written) {
    const platform::KeepError keep;
    if (standsFor(name, written)) platform::deleteFile(name);
  }

  // The one way out of a replacement that fails: whatever the steps so far
  // made or changed is put back, and one message says why.
  [[noreturn]] void stop(Stop why, const char* operation = nullptr, const char* file = nullptr) {
    if (!swapped) {
      undoNames();
      const platform::KeepError keep;
      if (stagedMade) platform::deleteFile(staged);
    }
    switch (why) {
      case Stop::kStep:
        console() << "\r\nError encountered " << operation << " " << file << ", converted text left in "
                  << (convertedAtBackup ? backup : temp) << "\a\n";
        break;
      case Stop::kListingChanged:
        console() << "\r\nError encountered: " << listing << " changed while being converted, run again\a\n";
        break;
      case Stop::kConvertedReplaced:
        console() << "\r\nError encountered: " << converted
                  << " was replaced by another file, listing left unchanged\a\n";
        break;
      case Stop::kDirectoryNotSynced:
        console() << "\r\nError encountered " << operation << " " << file << "\a\n";
        break;
    }
    if (file != nullptr) platform::errorDescription(file);
    platform::exitProcess(1);
  }

  const char* listing;
  const char* temp;
  const char* converted;  // temp, or the copy beside the listing
  FileStatus listingRead;
  FileStatus tempWritten;
  FileStatus convertedWritten;
  bool tempTakesName;
  char target[kNameSize] = {};  // the file the listing's name stands for
  char backup[kNameSize] = {};
  char dir[kNameSize] = {};
  char staged[kNameSize] = {};     // the copy beside the listing, once made
  bool stagedMade = false;         // the copy beside the listing exists
  bool copyTakesTheName = false;   // that copy, not temp, is to take the listing's name
  bool linked = false;             // the backup name is a link of ours to the listing
  bool movedAside = false;         // the listing has the backup name (no hard links)
  bool convertedAtBackup = false;  // the converted text has the backup name
  bool swapped = false;            // the converted text has the listing's name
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

void checkReplaceable(const char* listing) {
  char target[kNameSize];
  char backup[kNameSize];
  // A name that cannot be resolved is reported by the open, as any other
  // listing that cannot be opened.
  char dir[kNameSize];
  if (!locateListing(listing, target, dir)) return;
  // No name can change on a read-only filesystem: refused before the
  // conversion rather than after it, as any other refusal. A listing that
  // is not there is left to the open to report.
  FileStatus found;
  const bool writable = !platform::statusOf(target, &found, true) || platform::mayWriteIn(dir);
  if (!writable || !makeBackupName(target, backup)) {
    if (writable) platform::recordNameTooLong();
    console() << "\nError encountered opening file!\a\n";
    platform::errorDescription(listing);
    platform::exitProcess(platform::errorNumber());
  }
  // Replacing the listing by its own backup would keep no backup at all.
  // A backup that is only a second name of the listing (left by a run that
  // was cut off between its link and its rename) is an earlier backup like
  // any other; the same entry is one whose name differs at most in case,
  // as on a filesystem that ignores case.
  if (std::strcmp(target, backup) == 0 || (equalIgnoringCase(target, backup) && platform::sameFile(target, backup))) {
    console() << "\r\nError encountered: " << listing << " is named like its own backup " << backup << "\a\n";
    platform::exitProcess(1);
  }
}

bool tempTakesTheName(const char* listing, const char* temp) {
  char target[kNameSize];
  char dir[kNameSize];
  return locateListing(listing, target, dir) && platform::onFilesystemOf(temp, dir);
}

void replaceListing(const char* listing, const char* temp, const FileStatus& listingRead, const FileStatus& tempWritten,
                    bool tempTakesName) {
  Replacement(listing, temp, listingRead, tempWritten, tempTakesName).run();
}

}  // namespace veskor
