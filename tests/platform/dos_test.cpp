// The DOS-like services: error numbers, sharing, temporary names, the
// memory figure, renames that never replace, and keystrokes.
#include "platform/dos.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/fake_system.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

TEST(ErrorNumber, MapsSystemErrorsAsDosWould) {
  struct Case {
    int systemError;
    std::int16_t number;
    const char* text;
  };
  // The text follows the DOS number, not the system error: ETXTBSY and EBUSY both read as
  // Permission denied. Errors without a DOS number give -1 and keep a description of their own.
  const Case cases[] = {
      {ENOENT, 2, "No such file or directory"}, {ENOTDIR, 2, "No such file or directory"},
      {EMFILE, 4, "Too many open files"},       {ENFILE, 4, "Too many open files"},
      {EACCES, 5, "Permission denied"},         {EPERM, 5, "Permission denied"},
      {ETXTBSY, 5, "Permission denied"},        {EBUSY, 5, "Permission denied"},
      {EWOULDBLOCK, 5, "Permission denied"},    {EISDIR, -1, "Is a directory"},
      {ENOSPC, -1, "No space left on device"},
  };
  for (const Case& c : cases) {
    // Nothing is reset between cases, so each recorded error must fully replace the one before.
    platform::recordError(c.systemError);
    EXPECT_EQ(platform::errorNumber(), c.number) << c.systemError;
    EXPECT_STREQ(platform::errorText(), c.text) << c.systemError;
  }
  platform::resetRunState();
  platform::recordError(0);
  EXPECT_STREQ(platform::errorText(), "Unknown error");
}

TEST(FreeMemory, CappedLessAndRounded) {
  FakeSystem fake;
  // The figures fit a cap of 65535, less 544, rounded down to a multiple of 16. For 40559 that is
  // 40015, then 40000; for 65535 it is 64991, then 64976. Below 560 the result is 0 and must not
  // wrap round.
  const std::pair<unsigned long long, unsigned> cases[] = {
      {1ULL << 33, 64976}, {65535, 64976}, {40544, 40000}, {40559, 40000}, {560, 16}, {559, 0}, {0, 0},
  };
  for (const auto& [available, figure] : cases) {
    fake.memory = available;
    EXPECT_EQ(platform::freeMemory(), figure) << available;
  }
}

TEST(Allocate, RefusesNothingAndMoreThanDosCould) {
  FakeSystem fake;
  fake.memory = 40544;  // a figure of 40,000
  EXPECT_EQ(platform::allocate(0), nullptr);
  // One byte more than the figure is refused.
  EXPECT_EQ(platform::allocate(40001), nullptr);
  void* block = platform::allocate(40000 - 512);
  EXPECT_NE(block, nullptr) << "the figure less 512 can always be had";
  platform::release(block);
  // Plenty of memory does not lift the limit: the figure stays capped at 64976, and 65531 is above
  // it.
  fake.memory = 1ULL << 40;
  EXPECT_EQ(platform::allocate(65531), nullptr);
}

TEST(RenameFile, NeverReplaces) {
  Sandbox sandbox;
  writeFile("A", "a");
  writeFile("B", "b");
  // The refused rename must leave both files as they were: B keeps its text, and A has to survive
  // for the rename to C below.
  EXPECT_NE(platform::renameFile("A", "B"), 0);
  EXPECT_EQ(readFile("B"), "b");
  EXPECT_EQ(platform::renameFile("A", "C"), 0);
  EXPECT_EQ(readFile("C"), "a");
  EXPECT_FALSE(exists("A"));
}

TEST(FileNames, PartsAreSplitAtTheSystemsSeparators) {
  struct Case {
    const char* name;
    const char* fileName;
    const char* directory;
  };
  // A name without a separator has the directory "." and a single separator before the last part
  // is dropped, except where it is the root itself. A doubled separator is kept, so AREA//DIR1
  // gives AREA//.
  const Case everywhere[] = {
      {"DIR1", "DIR1", "."},
      {"AREA/DIR1", "DIR1", "AREA"},
      {"/DIR1", "DIR1", "/"},
      {"/BBS/AREA/DIR1", "DIR1", "/BBS/AREA"},
      {"AREA//DIR1", "DIR1", "AREA//"},
  };
  // Windows names use backslashes and drive letters as well.
  const Case windows[] = {
      {"C:\\BBS\\DIR1", "DIR1", "C:\\BBS"},
      {"C:\\DIR1", "DIR1", "C:\\"},
      {"C:DIR1", "DIR1", "C:"},
      {"\\DIR1", "DIR1", "\\"},
  };
  // Where the backslash is no separator, it and the colon are ordinary characters, so the whole
  // text is the file name.
  const Case posix[] = {{"C:\\BBS\\DIR1", "C:\\BBS\\DIR1", "."}, {"C:DIR1", "C:DIR1", "."}};
  std::vector<Case> cases(std::begin(everywhere), std::end(everywhere));
  if (platform::isSeparator('\\')) {
    cases.insert(cases.end(), std::begin(windows), std::end(windows));
  } else {
    cases.insert(cases.end(), std::begin(posix), std::end(posix));
  }
  for (const Case& c : cases) {
    EXPECT_STREQ(platform::fileNamePart(c.name), c.fileName) << c.name;
    char dir[platform::kNameSize];
    platform::directoryPart(c.name, dir);
    EXPECT_STREQ(dir, c.directory) << c.name;
  }
}

TEST(Keys, EachByteIsAKeystrokeWhenInputIsNotATerminal) {
  FakeSystem fake;
  platform::resetRunState();
  // An empty input must report no key rather than wait for one.
  EXPECT_FALSE(platform::keyWaiting());
  fake.typeKey(0, 'x');
  fake.typeKey(0, 27);
  EXPECT_TRUE(platform::keyWaiting());
  EXPECT_TRUE(platform::keyWaiting()) << "the key stays until it is read";
  EXPECT_EQ(platform::readKey(), 'x');
  // With no terminal, 27 is handed over as it stands, not taken as the start of a sequence.
  EXPECT_EQ(platform::readKey(), 27);
  EXPECT_FALSE(platform::keyWaiting());
}

TEST(Keys, TerminalEscapeSequenceIsOneKeyNotEscape) {
  FakeSystem fake;
  fake.terminalInput = true;
  platform::resetRunState();
  // Each sequence reads as two values, 0 and then its last byte: ESC [ 1 ; 5 C gives 0 and C, and
  // the bytes between are dropped.
  for (const char* sequence : {"\x1b[A", "\x1b[1;5C", "\x1bOP"}) {
    for (const char* c = sequence; *c != '\0'; ++c) fake.typeKey(0, static_cast<unsigned char>(*c));
    ASSERT_TRUE(platform::keyWaiting());
    EXPECT_EQ(platform::readKey(), 0) << sequence;
    EXPECT_EQ(platform::readKey(), static_cast<unsigned char>(sequence[std::string(sequence).size() - 1]));
    // A byte left over from the sequence would show up here as a false keystroke.
    EXPECT_FALSE(platform::keyWaiting()) << sequence;
  }
  fake.typeKey(0, 27);  // a lone ESC
  // With no bytes behind it, ESC is the key itself and comes back as 27 without a leading 0.
  ASSERT_TRUE(platform::keyWaiting());
  EXPECT_EQ(platform::readKey(), 27);
}

}  // namespace
}  // namespace veskor::testing
