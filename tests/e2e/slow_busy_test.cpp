// A listing that stays busy for the whole wait, in real time: 31 seconds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/listings.h"
#include "support/lock_holder.h"

namespace veskor::testing {
namespace {

TEST(BusyRun, SlowListingThatStaysBusyGivesUpAfterThirtyOneSeconds) {
  Sandbox sandbox;
  writeFile("DIR1", kOneLine);
  LockHolder holder("DIR1");
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  EXPECT_EQ(result.status, 5);
  const std::string waited = busyMessages("DIR1", 30, 0);
  EXPECT_EQ(result.out, kMemoryLine + waited + kOpeningFailure);
  EXPECT_EQ(result.err, "DIR1: Permission denied\r\nveskor: DIR1: busy: held by another process for 30 seconds\n");
  EXPECT_EQ(readFile("DIR1"), kOneLine);
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"});
}

}  // namespace
}  // namespace veskor::testing
