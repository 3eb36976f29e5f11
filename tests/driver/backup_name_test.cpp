// The backup name.
#include "driver/replace.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace veskor::testing {
namespace {

TEST(MakeBackupName, FirstDotOfTheFileNamePart) {
  const std::pair<const char*, const char*> cases[] = {
      {"DIR1", "DIR1.BAK"},
      {"DIR1.LST", "DIR1.BAK"},
      {"DIR1.", "DIR1.BAK"},
      {"dir1.lst.old", "dir1.BAK"},
      {"sub/DIR3", "sub/DIR3.BAK"},
      {"./DIR4", "./DIR4.BAK"},
      {"lists.old/DIR5", "lists.old/DIR5.BAK"},
      {"/srv/bbs.d/dirs/DIR6.TXT", "/srv/bbs.d/dirs/DIR6.BAK"},
      {"DIR1.bak", "DIR1.BAK"},
  };
  for (const auto& [typed, backup] : cases) {
    char formed[platform::kNameSize];
    ASSERT_TRUE(makeBackupName(typed, formed)) << typed;
    EXPECT_STREQ(formed, backup) << typed;
  }
}

TEST(MakeBackupName, RefusesWhatWouldNotFit) {
  char formed[platform::kNameSize];
  EXPECT_FALSE(makeBackupName(std::string(platform::kNameSize - 4, 'N').c_str(), formed));
  EXPECT_TRUE(makeBackupName(std::string(platform::kNameSize - 5, 'N').c_str(), formed));
  EXPECT_TRUE(makeBackupName((std::string(platform::kNameSize - 6, 'N') + ".X").c_str(), formed));
}

}  // namespace
}  // namespace veskor::testing
