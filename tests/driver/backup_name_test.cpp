// The backup name.
#include "driver/plan.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/system.h"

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

// A name of the given length in directories of 200-byte names, so that
// only the whole name's length is at its limit.
std::string deepName(std::size_t length, const std::string& last) {
  std::string name;
  while (name.size() + 201 + last.size() <= length) name += std::string(200, 'D') + "/";
  name += std::string(length - name.size() - last.size(), 'N');
  return name + last;
}

TEST(MakeBackupName, RefusesWhatWouldNotFit) {
  using platform::kEntryNameMax;
  using platform::kNameSize;
  const std::pair<std::string, bool> cases[] = {
      // The whole name, with its terminator, in kNameSize bytes.
      {deepName(kNameSize - 4, ""), false},
      {deepName(kNameSize - 5, ""), true},
      {deepName(kNameSize - 6, ".X"), true},
      // The backup's own entry in kEntryNameMax bytes.
      {std::string(kEntryNameMax - 4, 'N'), true},
      {std::string(kEntryNameMax - 3, 'N'), false},
      {"sub/" + std::string(kEntryNameMax - 4, 'N'), true},
      {"sub/" + std::string(kEntryNameMax - 3, 'N') + ".LST", false},
      {std::string(kEntryNameMax - 4, 'N') + ".LST", true},
  };
  for (const auto& [typed, fits] : cases) {
    char formed[kNameSize];
    EXPECT_EQ(makeBackupName(typed.c_str(), formed), fits) << typed.size() << " bytes: " << typed.substr(0, 8);
  }
}

}  // namespace
}  // namespace veskor::testing
