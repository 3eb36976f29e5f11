// The conversion pass run inside the test process.
#include "support/pass.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/conversion.h"
#include "listing/listing_rules.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "updater/update_file.h"

namespace veskor::testing {

// Runs the conversion pass inside the calling process, on DIR1 in the current directory.
// convertInProcess writes that file, lets passInProcess do a whole run, then gathers the temporary
// file and the captured console. putText is separate: it feeds a text stream directly.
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
    // Copied out while the updater still exists; the block's end destroys it before the console is
    // flushed.
    tempName = updater.tempName();
  }
  platform::console().flush();
  return tempName;
}

bool putText(platform::TextStream& stream, const char* text, std::size_t size) {
  while (size > 0) {
    // putRoom writes one byte past the chunk.
    std::size_t chunk = std::min(size, platform::TextStream::kLineRoom - 1);
    // The line feed goes in with its chunk: "ab\ncd" is put as 3 bytes, then 2.
    if (const void* feed = std::memchr(text, '\n', chunk)) chunk = static_cast<const char*>(feed) - text + 1;
    std::memcpy(stream.lineRoom(), text, chunk);
    stream.putRoom(chunk);
    text += chunk;
    size -= chunk;
  }
  return !stream.refusedBefore(platform::BlockWriter::kNothingRefused);
}

PassResult convertInProcess(FakeSystem& fake, const std::string& listing, bool reportFlushes) {
  writeFile("DIR1", listing);
  const std::string tempName = passInProcess(reportFlushes, true);
  // The console text is copied before fake.out is cleared, so the next pass starts empty. Whatever
  // fake.out held before this call is part of the result.
  PassResult result{readFile(tempName), fake.out};
  fake.out.clear();
  std::remove(tempName.c_str());
  std::remove("DIR1");
  return result;
}

}  // namespace veskor::testing
