// Backup and replacement: the converted text takes the listing's name and
// the previous contents stay beside it under the ".BAK" name.
#pragma once

#include <cstddef>

#include "platform/system.h"

namespace veskor {

// Forms the backup name of a listing into backup (kNameSize bytes): the
// file-name part from its first "." on becomes ".BAK", or ".BAK" is
// appended; the directory part stays as typed. False when it is too long.
bool makeBackupName(const char* listing, char* backup);

// Checks, before anything is created, that the listing can be replaced
// with a backup kept; ends the process with a message when it cannot.
void checkReplaceable(const char* listing);

// True when the temporary file itself can take the listing's name: both
// lie on one filesystem, so no copy beside the listing is needed.
bool tempTakesTheName(const char* listing, const char* temp);

// Puts the converted text in the temporary file under the listing's name,
// keeping the previous contents as the backup. The listing's name holds
// the old text or the new, whole, at every instant; a step that fails
// undoes the others and ends the process with a message and status 1, and
// the temporary file then still holds the converted text. listingRead is
// the listing as it was measured when opened, tempWritten the temporary
// file as created: when the listing has changed since, or the temporary
// name stands for another file, no name is changed at all. tempTakesName:
// what tempTakesTheName answered before the temporary file got the
// listing's access; otherwise a copy beside the listing takes the name.
void replaceListing(const char* listing, const char* temp, const platform::FileStatus& listingRead,
                    const platform::FileStatus& tempWritten, bool tempTakesName);

}  // namespace veskor
