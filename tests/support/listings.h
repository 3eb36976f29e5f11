// The small listings that the tests of a run's files convert, the backup
// an earlier run left, and the console texts of the refusals and failures
// those runs end in: the same on every host. Needs no GoogleTest.
#pragma once

#include <string>

#include "support/sandbox.h"

namespace veskor::testing {

// A heading, a file entry line and a continuation line in CR LF, and what
// a run makes of them.
inline const std::string kListing = "HEADER\r\nA.ZIP             100  01-02-93  DESCRIPTION ONE\r\n    MORE TEXT\r\n";
inline const std::string kConverted = "HEADER\r\nA.ZIP             100  01-02-93  Description one\r\n    more text\r\n";

// The file entry line alone, and what a run makes of it.
inline const std::string kOneLine = "A.ZIP             100  01-02-93  DESCRIPTION ONE\r\n";
inline const std::string kOneLineConverted = "A.ZIP             100  01-02-93  Description one\r\n";

// What an earlier run left under the backup's name.
inline const std::string kEarlierBackup = "EARLIER BACKUP\r\n";

// The small listing as DIR1 in dir ("" for the current directory, or a
// directory's name ending in "/"), with an earlier backup beside it.
inline void writeListingWithBackup(const std::string& dir = "") {
  writeFile(dir + "DIR1", kListing);
  writeFile(dir + "DIR1.BAK", kEarlierBackup);
}

// An upload's line that another program appends to the listing meanwhile.
inline const std::string kAppended = "NEW.ZIP           200  03-04-93  AN UPLOAD MEANWHILE\r\n";

// The line every run that gets as far as a listing starts with.
inline const std::string kMemoryLine = "\r\r\nMemory Available 64976\r\r\n";
// How the program's "\nError encountered opening file!\a\n" comes out.
inline const std::string kOpeningFailure = "\r\nError encountered opening file!\a\r\n";
// The whole console of a run refused before the conversion.
inline const std::string kRefusedAtOnce = kMemoryLine + kOpeningFailure;

// How a run ends that found the listing changed while it converted it.
inline std::string changedMessage(const std::string& listing) {
  return "\r\r\nError encountered: " + listing + " changed while being converted, run again\a\r\n";
}

// How a run ends whose step (as "keeping backup") on name failed after
// the converted text was written to temp.
inline std::string failedStepMessage(const std::string& step, const std::string& name, const std::string& temp) {
  return "\r\r\nError encountered " + step + " " + name + ", converted text left in " + temp + "\a\r\n";
}

// How a run ends that found another file under its temporary name.
inline std::string swappedMessage(const std::string& temp) {
  return "\r\r\nError encountered: " + temp + " was replaced by another file, listing left unchanged\a\r\n";
}

}  // namespace veskor::testing
