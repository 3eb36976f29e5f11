// The plan of a replacement.
//
//   the backup's name   makeBackupName
//   the arrival         arrivalFor: how the converted text reaches the listing
//   the strategy        the first way of changing names, and what follows a refusal
//   the plan            planReplacement: every refusal before anything is made
#include "driver/plan.h"

#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/errors.h"
#include "updater/update_file.h"

namespace veskor {

using platform::FileStatus;
using platform::kNameSize;

namespace {

constexpr char kBackupSuffix[] = ".BAK";

bool equalIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char lowerA = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
    const char lowerB = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
    if (lowerA != lowerB) return false;
  }
  return *a == *b;
}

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

// The current directory is the listing's, or lies on the same mount of
// its filesystem (a name for the open file can be made there), or
// elsewhere (only a copy can get there).
Arrival arrivalFor(platform::Handle dir) {
  FileStatus here;
  FileStatus there;
  if (!platform::statusOf(platform::kHere, ".", &here, true) || !platform::statusOf(dir, &there)) {
    return Arrival::kCopied;
  }
  if (platform::sameFile(here, there)) return Arrival::kInPlace;
  return here.device == there.device && here.mount == there.mount ? Arrival::kLinked : Arrival::kCopied;
}

Strategy instead(Strategy strategy, Refused refused) {
  if (strategy == Strategy::kLinkAndExchange) {
    return refused == Refused::kLinks ? Strategy::kExchangeOnly : Strategy::kLinkAndRename;
  }
  // Without links on a host that cannot swap names, or without exchanges
  // on a filesystem without links: nothing but renames is left.
  return Strategy::kMoveAside;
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
    platform::console() << "\r\nError encountered: " << typed << " is named like its own backup " << plan->listing.shown
                        << plan->backup << "\a\n";
    const std::string why = std::string("named like its own backup ") + plan->listing.shown + plan->backup;
    platform::reportWhy(typed, why.c_str());
    closePlan(plan);
    return 1;
  }
  plan->arrival = arrivalFor(plan->listing.dir);
  plan->tempDir = plan->arrival == Arrival::kInPlace ? plan->listing.dir : platform::kHere;
  plan->strategy = platform::system().exchangesNames() ? Strategy::kLinkAndExchange : Strategy::kLinkAndRename;
  return 0;
}

void closePlan(ReplacePlan* plan) {
  if (plan->listing.dir != platform::kNoHandle) platform::closeHandle(plan->listing.dir);
  plan->listing.dir = platform::kNoHandle;
}

}  // namespace veskor
