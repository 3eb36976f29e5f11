// Backup and replacement.
#include "driver/replace.h"

#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/dos.h"

namespace veskor {

using platform::console;
using platform::kNameSize;

namespace {

constexpr char kBackupSuffix[] = ".BAK";

[[noreturn]] void stepFailure(const char* operation, const char* file, const char* temp) {
  console() << "\r\nError encountered " << operation << " " << file << ", converted text left in " << temp << "\a\n";
  platform::errorDescription(file);
  platform::exitProcess(1);
}

bool noHardLinks(int systemError) { return systemError == EPERM || systemError == EOPNOTSUPP; }

int lastSystemError() { return platform::savedError().systemError; }

}  // namespace

bool makeBackupName(const char* listing, char* backup) {
  const std::size_t length = std::strlen(listing);
  const char* fileName = platform::fileNamePart(listing);
  const char* dot = std::strchr(fileName, '.');
  const std::size_t kept = dot != nullptr ? static_cast<std::size_t>(dot - listing) : length;
  if (kept + sizeof kBackupSuffix > kNameSize) return false;
  std::memcpy(backup, listing, kept);
  std::memcpy(backup + kept, kBackupSuffix, sizeof kBackupSuffix);
  return true;
}

void checkReplaceable(const char* listing) {
  char target[kNameSize];
  char backup[kNameSize];
  // A name that cannot be resolved is reported by the open, as any other
  // listing that cannot be opened.
  if (!platform::resolveLink(listing, target)) return;
  if (!makeBackupName(target, backup)) {
    platform::recordError(ENAMETOOLONG);
    console() << "\nError encountered opening file!\a\n";
    platform::errorDescription(listing);
    platform::exitProcess(platform::errorNumber());
  }
  // Replacing the listing by its own backup would keep no backup at all.
  if (std::strcmp(target, backup) == 0 || platform::sameFile(target, backup)) {
    console() << "\r\nError encountered: " << listing << " is named like its own backup " << backup << "\a\n";
    platform::exitProcess(1);
  }
}

void replaceListing(const char* listing, const char* temp) {
  // Through a symbolic link the file it points to is replaced, and the
  // link stays a link, so every area that shares the listing sees it.
  char target[kNameSize];
  char backup[kNameSize];
  char dir[kNameSize];
  if (!platform::resolveLink(listing, target)) stepFailure("resolving", listing, temp);
  makeBackupName(target, backup);
  platform::directoryPart(target, dir);

  // The converted text must lie on the listing's filesystem before any
  // name changes there: a copy beside the listing, synced, otherwise.
  char staged[kNameSize];
  const char* converted = temp;
  platform::copyOwnership(target, temp);
  if (!platform::onFilesystemOf(temp, dir)) {
    const platform::Handle handle = platform::createTempFileIn(dir, staged);
    if (handle == platform::kNoHandle) stepFailure("creating", staged, temp);
    const bool copied = platform::copyFileTo(temp, handle);
    if (platform::closeHandle(handle) != 0 || !copied) {
      const platform::ErrorState failure = platform::savedError();
      platform::deleteFile(staged);
      platform::restoreError(failure);
      stepFailure("copying to", staged, temp);
    }
    platform::copyOwnership(target, staged);
    converted = staged;
  }
  auto giveUp = [&](const char* operation, const char* file) {
    if (converted != temp) {
      const platform::ErrorState failure = platform::savedError();
      platform::deleteFile(converted);
      platform::restoreError(failure);
    }
    stepFailure(operation, file, temp);
  };

  if (platform::deleteFile(backup) != 0 && lastSystemError() != ENOENT) giveUp("deleting", backup);
  if (platform::linkFile(target, backup) == 0) {
    // The backup is a second name of the listing; one atomic rename then
    // moves the converted text under the listing's name.
    if (platform::replaceFile(converted, target) != 0) giveUp("replacing", target);
  } else if (noHardLinks(lastSystemError())) {
    // No hard links here (FAT): the listing moves to the backup name and
    // the converted text to the listing's; neither rename replaces a file.
    if (platform::renameFile(target, backup) != 0) giveUp("renaming", target);
    if (platform::renameFile(converted, target) != 0) {
      const platform::ErrorState failure = platform::savedError();
      platform::renameFile(backup, target);
      platform::restoreError(failure);
      giveUp("replacing", target);
    }
  } else {
    giveUp("keeping backup", backup);
  }
  if (converted != temp) platform::deleteFile(temp);
  if (!platform::syncDirectory(dir)) {
    // Every name is right, but a crash now could still undo the rename.
    console() << "\r\nError encountered syncing directory " << dir << "\a\n";
    platform::errorDescription(dir);
    platform::exitProcess(1);
  }
}

}  // namespace veskor
