// The conversion pass run inside the test process.
#include "support/pass.h"

#include <string>

#include "driver/conversion.h"
#include "listing/listing_rules.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "updater/update_file.h"

namespace veskor::testing {

platform::Place here(const char* name) {
  platform::Place place;
  place.dir = platform::kHere;
  platform::copyName(place.name, name);
  return place;
}

std::string passInProcess(bool reportFlushes, bool toDisk) {
  // Every pass is a new run of the program.
  platform::resetRunState();
  entrySeen = 0;
  std::string tempName;
  {
    UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
    if (reportFlushes) updater.reportFlushes();
    runPass(updater);
    if (toDisk) {
      updater.flushToDisk();
    } else {
      updater.flush();
    }
    tempName = updater.tempName();
  }
  platform::console().flush();
  return tempName;
}

PassResult convertInProcess(FakeSystem& fake, const std::string& listing, bool reportFlushes) {
  writeFile("DIR1", listing);
  const std::string tempName = passInProcess(reportFlushes, true);
  PassResult result{readFile(tempName), fake.out};
  fake.out.clear();
  platform::deleteFile(platform::kHere, tempName.c_str());
  platform::deleteFile(platform::kHere, "DIR1");
  return result;
}

}  // namespace veskor::testing
