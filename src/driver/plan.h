// The plan of a replacement, made before the listing is opened: the file
// the listing's name stands for is found and its directory held open, the
// backup named, and the way the names are to change there chosen.
//
// From then on every name is looked up and changed only in that
// directory, through that handle. Whoever may change names there could
// replace the listing anyway; nobody else can reach into the run.
#pragma once

#include "platform/files.h"
#include "platform/system.h"

namespace veskor {

// Forms the backup name of a listing into backup (kNameSize bytes): the
// file-name part from its first "." on becomes ".BAK", or ".BAK" is
// appended; the directory part stays as typed. False when it is too long.
bool makeBackupName(const char* listing, char* backup);

// How the converted text comes to lie in the listing's directory, where
// its name can change in one step.
enum class Arrival {
  kInPlace,  // the current directory is the listing's: the temporary file is there
  kLinked,   // a second name for the open temporary file, made there
  kCopied,   // a copy of the temporary file's bytes, made there
};

// The one function that chooses how the converted text reaches the
// listing's directory dir.
Arrival arrivalFor(platform::Handle dir);

// How the names change in the listing's directory. Each keeps the earlier
// backup until the step that makes the old text the backup has succeeded.
enum class Strategy {
  // A fresh link of the listing swaps names with the earlier backup, and
  // the converted text with the listing: the compare-and-swap.
  kLinkAndExchange,
  // A host that cannot swap names (Windows): a fresh link of the listing,
  // the converted text moved over the listing, and the link over the
  // earlier backup.
  kLinkAndRename,
  // No hard links (FAT): the converted text swaps names with the earlier
  // backup, and the backup's name with the listing's.
  kExchangeOnly,
  // Neither (exFAT, FAT on older kernels): the earlier backup and the
  // listing moved aside, the converted text moved in. The listing's name
  // is missing between the second move and the third.
  kMoveAside,
};

// What a filesystem was found not to do, at a step of that kind, which
// then changed nothing.
enum class Refused { kLinks, kExchanges };
// The strategy that takes the place of strategy where the filesystem
// refused that.
Strategy instead(Strategy strategy, Refused refused);

// What the replacement needs, gathered once at the start of a run.
struct ReplacePlan {
  const char* typed = nullptr;            // the listing's name as typed, for messages
  platform::Place listing;                // its directory, held open, and its name there
  char backup[platform::kNameSize] = {};  // the backup's name in that directory
  // Where the temporary file is made: the current directory, which is
  // the listing's own when arrival is kInPlace.
  platform::Handle tempDir = platform::kHere;
  Arrival arrival = Arrival::kInPlace;
  Strategy strategy = Strategy::kLinkAndExchange;  // the first one tried
};

// Plans the replacement of the listing named typed, before anything is
// opened or created: 0, or, when the listing cannot be replaced with a
// backup kept, the exit status after the message that says why. A plan
// that comes back 0 holds its directory open until closePlan.
int planReplacement(const char* typed, ReplacePlan* plan);
void closePlan(ReplacePlan* plan);

}  // namespace veskor
