// The refusal of a listing that is its own backup.
#include "driver/replace.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/conversion.h"
#include "platform/dos.h"
#include "support/child.h"

namespace veskor::testing {
namespace {

TEST(CheckReplaceable, ListingNamedLikeItsBackupIsRefusedUntouched) {
  Sandbox sandbox;
  writeFile("DIR1.BAK", "LISTING\n");
  writeFile("DIR2", "OTHER\n");
  ASSERT_EQ(link("DIR2", "DIR2.BAK"), 0);  // one file under both names
  for (const char* name : {"DIR1.BAK", "DIR2"}) {
    const RunResult result = runInChild(sandbox, [&] {
      char program[] = "veskor";
      std::string listing = name;
      char* argv[] = {program, listing.data(), nullptr};
      runConversion(2, argv);
    });
    EXPECT_EQ(result.status, 1) << name;
    const std::string message = std::string("\r\r\nError encountered: ") + name + " is named like its own backup " +
                                (std::string(name) == "DIR2" ? "DIR2.BAK" : "DIR1.BAK") + "\a\r\n";
    EXPECT_TRUE(result.out.ends_with(message)) << result.out;
  }
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1.BAK", "DIR2", "DIR2.BAK"}));
  EXPECT_EQ(readFile("DIR1.BAK"), "LISTING\n");
}

}  // namespace
}  // namespace veskor::testing
