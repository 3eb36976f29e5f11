// The conversion pass run inside the test process.
#include "support/pass.h"

#include <string>

#include "driver/conversion.h"
#include "listing/listing_rules.h"
#include "platform/platform.h"
#include "support/sandbox.h"
#include "updater/update_file.h"

namespace veskor::testing {

PassResult convertInProcess(FakeSystem& fake, const std::string& listing, bool reportFlushes) {
  // Every pass is a new run of the program.
  platform::resetRunState();
  entrySeen = 0;
  writeFile("DIR1", listing);
  std::string tempName;
  {
    UpdateFile updater("DIR1", UpdateFile::kOpenWaiting, nullptr);
    if (reportFlushes) updater.reportFlushes();
    runPass(updater);
    updater.flushToDisk();
    tempName = updater.tempName();
  }
  platform::console().flush();
  PassResult result{readFile(tempName), fake.out};
  fake.out.clear();
  platform::deleteFile(tempName.c_str());
  platform::deleteFile("DIR1");
  return result;
}

}  // namespace veskor::testing
