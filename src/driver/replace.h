// Backup and replacement: the converted text takes the listing's name and
// the previous contents stay beside it under the ".BAK" name, the names
// changed as the plan (plan.h) chose.
#pragma once

#include <functional>

#include "driver/plan.h"
#include "platform/files.h"
#include "platform/system.h"

namespace veskor {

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
  // Closes the listing, where the host cannot rename a file that is open.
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
// holds the old text or the new, whole, at every instant (but for the
// moment that the move-aside strategy has none); when the listing has
// changed since it was read, no name is left changed, and none changes
// when the converted text is byte for byte the listing itself, so that a
// second run keeps the first one's backup. A step that fails undoes the
// others and prints one message, with one line on standard error.
Replaced replaceListing(ReplacePlan& plan, const ConvertedText& text);

}  // namespace veskor
