// Backup and replacement: the converted text takes the listing's name and
// the previous contents stay beside it under the ".BAK" name.
//
// Everything is planned once, before the listing is opened: the file the
// listing's name stands for is found and its directory held open, and
// from then on every name is looked up and changed only there, through
// that handle. Whoever may change names in the listing's directory could
// replace the listing anyway; nobody else can reach into the run.
#pragma once

#include <cstddef>
#include <functional>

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

// What the replacement needs, gathered once at the start of a run.
struct ReplacePlan {
  const char* typed = nullptr;            // the listing's name as typed, for messages
  platform::Place listing;                // its directory, held open, and its name there
  char backup[platform::kNameSize] = {};  // the backup's name in that directory
  // Where the temporary file is made: the current directory, which is
  // the listing's own when arrival is kInPlace.
  platform::Handle tempDir = platform::kHere;
  Arrival arrival = Arrival::kInPlace;
};

// Plans the replacement of the listing named typed, before anything is
// opened or created: 0, or, when the listing cannot be replaced with a
// backup kept, the exit status after the message that says why. A plan
// that comes back 0 holds its directory open until closePlan.
int planReplacement(const char* typed, ReplacePlan* plan);
void closePlan(ReplacePlan* plan);

// The converted text and the listing it was made from, as the pass leaves
// them: both still open, the listing still locked against writers that
// lock, and the converted text complete and on disk (synced), with the
// listing's owner, group, permissions, ACL and attributes where it is to
// take the listing's name itself.
struct ConvertedText {
  platform::Handle listing = platform::kNoHandle;
  platform::FileStatus listingRead;  // as the listing was measured when opened
  platform::Handle temp = platform::kNoHandle;
  const char* tempName = nullptr;  // its name in the plan's tempDir
  platform::FileStatus tempWritten;
  // Closes the listing, where a rename cannot replace a file that is open.
  std::function<void()> releaseListing;
  // The pass lowercased a letter: the text is not the listing's bytes.
  bool lowered = false;
};

// How a replacement ended.
struct Replaced {
  int status = 0;
  // The message says where the converted text was left: the temporary
  // file must stay.
  bool textLeft = false;
  // The converted text is the listing's own bytes (a second run): no name
  // was changed, and the temporary file is not needed.
  bool unchanged = false;
};

// Puts the converted text under the listing's name, keeping the previous
// contents as the backup. Precondition: the converted text is on disk
// (ConvertedText), since a name may change at once. The listing's name
// holds the old text or the new, whole, at every instant; when the
// listing has changed since it was read, no name changes at all, and
// neither when the converted text is byte for byte the listing itself,
// so that a second run keeps the first one's backup. A step that fails
// undoes the others and prints one message.
Replaced replaceListing(ReplacePlan& plan, const ConvertedText& text);

}  // namespace veskor
