// The run, top to bottom as the operator sees it.
#include "driver/conversion.h"

#include <cstdint>
#include <cstring>

#include "driver/replace.h"
#include "listing/listing_rules.h"
#include "platform/platform.h"
#include "updater/update_file.h"

namespace veskor {

using platform::console;

void runPass(UpdateFile& listing) {
  std::int16_t entryFlag = 0;
  while (listing.readLine() != nullptr) {
    convertLine(listing, entryFlag);
    listing.writeLine();
  }
}

void runConversion(int argc, char** argv) {
  platform::prepareStandardStreams();
  if (argc < 2) {
    console() << "\r\nUsage: VESKOR filename Ver " VESKOR_VERSION_SHORT "\r\n";
    console() << "\r\nPurpose: Converts PCBoards DIR file description text to lowercase\r\n";
    platform::exitProcess(1);
  }
  console() << "\r\nMemory Available " << static_cast<unsigned>(platform::freeMemory()) << "\r\n";
  checkReplaceable(argv[1]);

  char savedListing[platform::kNameSize];
  char savedTemp[platform::kNameSize];
  platform::FileStatus listingRead;
  platform::FileStatus tempWritten;
  bool tempTakesName = false;
  {
    UpdateFile listing(argv[1], UpdateFile::kOpenWaiting, nullptr);
    listing.reportFlushes();
    console() << "\r\nStart - Reading in " << listing.sourceName() << "  (" << static_cast<long>(listing.sourceLength())
              << " Bytes)\n";

    runPass(listing);
    // A listing cut short by a read error must never take its own place.
    if (listing.readFailed()) {
      console() << "\r\nError encountered reading " << listing.sourceName() << "\a\n";
      platform::exitProcess(1);
    }
    // Onto the file that will take the listing's name (a copy beside the
    // listing gets them when it is made), and before the sync, so that
    // they are on disk with the text.
    tempTakesName = tempTakesTheName(listing.sourceName(), listing.tempName());
    if (tempTakesName) listing.copyAccessToTemp();
    listing.flushToDisk();
    console() << "\r\nPROCESS COMPLETE!";

    std::strcpy(savedListing, listing.sourceName());
    std::strcpy(savedTemp, listing.tempName());
    listingRead = listing.sourceStatus();
    tempWritten = listing.tempStatus();
  }  // both files closed here

  replaceListing(savedListing, savedTemp, listingRead, tempWritten, tempTakesName);
  platform::exitProcess(0);
}

}  // namespace veskor
