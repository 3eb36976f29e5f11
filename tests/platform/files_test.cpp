// Files by name on every host: renames that never replace, and the parts
// of a name.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/fake_system.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

TEST(RenameFile, NeverReplaces) {
  Sandbox sandbox;
  writeFile("A", "a");
  writeFile("B", "b");
  // The target exists, so the rename must report failure and change nothing. The next rename
  // relies on A still being there.
  EXPECT_EQ(platform::renameFile(platform::kHere, "A", "B"), platform::NameChange::kFailed);
  EXPECT_EQ(readFile("B"), "b");
  EXPECT_EQ(platform::renameFile(platform::kHere, "A", "C"), platform::NameChange::kDone);
  // The text proves that C is the old A and not a new, empty file.
  EXPECT_EQ(readFile("C"), "a");
  EXPECT_FALSE(exists("A"));
}

TEST(FileNames, PartsAreSplitAtTheSystemsSeparators) {
  struct Case {
    const char* name;
    const char* fileName;
  };
  const Case everywhere[] = {
      {"DIR1", "DIR1"}, {"AREA/DIR1", "DIR1"}, {"/DIR1", "DIR1"}, {"/BBS/AREA/DIR1", "DIR1"}, {"AREA//DIR1", "DIR1"},
  };
  // Windows names use backslashes and drive letters as well.
  const Case windows[] = {
      {"C:\\BBS\\DIR1", "DIR1"},
      {"C:\\DIR1", "DIR1"},
      {"C:DIR1", "DIR1"},
      {"\\DIR1", "DIR1"},
  };
  // The same names as in the Windows table, but here the backslash and the colon belong to the
  // file name, so nothing is split off.
  const Case posix[] = {{"C:\\BBS\\DIR1", "C:\\BBS\\DIR1"}, {"C:DIR1", "C:DIR1"}};
  std::vector<Case> cases(std::begin(everywhere), std::end(everywhere));
  // The host's own separator rule picks the table, so the expectations follow the platform the
  // test runs on.
  if (platform::isSeparator('\\')) {
    cases.insert(cases.end(), std::begin(windows), std::end(windows));
  } else {
    cases.insert(cases.end(), std::begin(posix), std::end(posix));
  }
  for (const Case& c : cases) {
    EXPECT_STREQ(platform::fileNamePart(c.name), c.fileName) << c.name;
  }
}

}  // namespace
}  // namespace veskor::testing
