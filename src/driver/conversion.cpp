// The run, top to bottom as the operator sees it.
#include "driver/conversion.h"

#include <cstdint>

#include "driver/replace.h"
#include "listing/listing_rules.h"
#include "platform/console.h"
#include "platform/process.h"
#include "updater/update_file.h"

namespace veskor {

using platform::console;

namespace {

// The pass over a constructed updater and the replacement: the exit
// status. Whatever fails leaves no temporary file behind, unless the
// message says that the converted text is left in it.
int convertAndReplace(UpdateFile& listing, ReplacePlan& plan) {
  if (listing.status() != 0) {
    listing.removeTemp();
    return listing.status();
  }
  listing.reportFlushes();
  console() << "\r\nStart - Reading in " << listing.sourceName() << "  (" << static_cast<long>(listing.sourceLength())
            << " Bytes)\n";
  runPass(listing);
  // A listing cut short by a read error must never take its own place.
  if (listing.status() == 0 && listing.readFailed()) {
    console() << "\r\nError encountered reading " << listing.sourceName() << "\a\n";
    listing.removeTemp();
    return 1;
  }
  // Access onto the file that will take the listing's name (a copy beside
  // the listing gets it when it is made), and before the sync, so that it
  // is on disk with the text.
  if ((plan.arrival != Arrival::kCopied && !listing.copyAccessToTemp()) || !listing.flushToDisk()) {
    listing.removeTemp();
    return listing.status();
  }
  console() << "\r\nPROCESS COMPLETE!";
  const ConvertedText text{listing.sourceHandle(), listing.sourceStatus(), listing.tempHandle(),
                           listing.tempName(),     listing.tempStatus(),   [&listing] { listing.closeSource(); }};
  const Replaced replaced = replaceListing(plan, text);
  if (replaced.status != 0 && !replaced.textLeft) listing.removeTemp();
  return replaced.status;
}

}  // namespace

void runPass(UpdateFile& listing) {
  std::int16_t entryFlag = 0;
  while (listing.readLine() != nullptr) {
    convertLine(listing, entryFlag);
    listing.writeLine();
  }
}

int convertListing(const char* name) {
  ReplacePlan plan;
  int status = planReplacement(name, &plan);
  if (status != 0) return status;
  {
    // Both files stay open, and the listing locked, until the replacement
    // is over.
    UpdateFile listing(name, plan.listing, plan.tempDir);
    status = convertAndReplace(listing, plan);
  }
  closePlan(&plan);
  return status;
}

void runConversion(int argc, char** argv) {
  platform::prepareStandardStreams();
  if (argc < 2) {
    console() << "\r\nUsage: VESKOR filename Ver " VESKOR_VERSION_SHORT "\r\n";
    console() << "\r\nPurpose: Converts PCBoards DIR file description text to lowercase\r\n";
    platform::exitProcess(1);
  }
  console() << "\r\nMemory Available " << static_cast<unsigned>(platform::freeMemory()) << "\r\n";
  platform::exitProcess(convertListing(argv[1]));
}

}  // namespace veskor
