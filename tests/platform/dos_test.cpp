// The DOS-like services: error numbers, sharing, temporary names, the
// memory figure, renames that never replace, and keystrokes.
#include "platform/dos.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/fake_system.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

using platform::Access;
using platform::Creation;
using platform::Sharing;

TEST(ErrorNumber, MapsSystemErrorsAsDosWould) {
  struct Case {
    int systemError;
    std::int16_t number;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, 2, "No such file or directory"}, {ENOTDIR, 2, "No such file or directory"},
      {EMFILE, 4, "Too many open files"},       {ENFILE, 4, "Too many open files"},
      {EACCES, 5, "Permission denied"},         {EPERM, 5, "Permission denied"},
      {ETXTBSY, 5, "Permission denied"},        {EBUSY, 5, "Permission denied"},
      {EWOULDBLOCK, 5, "Permission denied"},    {EISDIR, -1, "Is a directory"},
      {ENOSPC, -1, "No space left on device"},
  };
  for (const Case& c : cases) {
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
  EXPECT_EQ(platform::allocate(40001), nullptr);
  void* block = platform::allocate(40000 - 512);
  EXPECT_NE(block, nullptr) << "the figure less 512 can always be had";
  platform::release(block);
  fake.memory = 1ULL << 40;
  EXPECT_EQ(platform::allocate(65531), nullptr);
}

TEST(UniqueTempName, SkipsEveryNameThatIsTaken) {
  Sandbox sandbox;
  writeFile("TMP1.$$$", "");
  ASSERT_EQ(symlink("nowhere", "TMP2.$$$"), 0);  // dangling, still taken
  char name[platform::kNameSize];
  ASSERT_TRUE(platform::uniqueTempName(name));
  EXPECT_STREQ(name, "TMP3.$$$");
  ASSERT_TRUE(platform::uniqueTempName(name));
  EXPECT_STREQ(name, "TMP4.$$$");  // each try takes the next number
}

TEST(OpenShared, ListingIsSharedTempFileIsExclusive) {
  Sandbox sandbox;
  writeFile("DIR1", "text");
  const platform::Handle listing =
      platform::openShared("DIR1", Access::kReadOnly, Sharing::kDenyNone, Creation::kNever);
  ASSERT_NE(listing, platform::kNoHandle);
  const int other = open("DIR1", O_RDWR);
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0) << "others may go on using the listing";
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "but not exclusively";
  flock(other, LOCK_UN);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  platform::closeHandle(listing);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  // Held exclusively by another process: the open is refused with 5.
  EXPECT_EQ(platform::openShared("DIR1", Access::kReadOnly, Sharing::kDenyNone, Creation::kNever), platform::kNoHandle);
  EXPECT_EQ(platform::errorNumber(), 5);
  close(other);

  const platform::Handle temp =
      platform::openShared("TMP1.$$$", Access::kWriteOnly, Sharing::kDenyAll, Creation::kExclusive);
  ASSERT_NE(temp, platform::kNoHandle);
  struct stat info;
  ASSERT_EQ(stat("TMP1.$$$", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const int reader = open("TMP1.$$$", O_RDONLY);
  EXPECT_NE(flock(reader, LOCK_SH | LOCK_NB), 0) << "no one else may use the temporary file";
  close(reader);
  platform::closeHandle(temp);
}

TEST(OpenShared, RefusesWhatIsNotAPlainFileAtOnce) {
  Sandbox sandbox;
  mkdir("ADIR", 0700);
  mkfifo("AFIFO", 0600);
  ASSERT_EQ(symlink("TARGET", "PLANTED"), 0);
  struct Case {
    const char* name;
    Creation creation;
    std::int16_t number;
    const char* text;
  };
  const Case cases[] = {
      {"ADIR", Creation::kNever, -1, "Is a directory"},
      {"AFIFO", Creation::kNever, -1, "Operation not supported"},
      {"MISSING", Creation::kNever, 2, "No such file or directory"},
      {"PLANTED", Creation::kExclusive, -1, "File exists"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::openShared(c.name, Access::kReadOnly, Sharing::kDenyNone, c.creation), platform::kNoHandle);
    EXPECT_EQ(platform::errorNumber(), c.number) << c.name;
    EXPECT_STREQ(platform::errorText(), c.text) << c.name;
  }
  EXPECT_FALSE(exists("TARGET")) << "a planted link is never followed";
}

TEST(RenameFile, NeverReplaces) {
  Sandbox sandbox;
  writeFile("A", "a");
  writeFile("B", "b");
  EXPECT_NE(platform::renameFile("A", "B"), 0);
  EXPECT_EQ(readFile("B"), "b");
  EXPECT_EQ(platform::renameFile("A", "C"), 0);
  EXPECT_EQ(readFile("C"), "a");
  EXPECT_FALSE(exists("A"));
}

TEST(Keys, EachByteIsAKeystrokeWhenInputIsNotATerminal) {
  FakeSystem fake;
  platform::resetRunState();
  EXPECT_FALSE(platform::keyWaiting());
  fake.typeKey(0, 'x');
  fake.typeKey(0, 27);
  EXPECT_TRUE(platform::keyWaiting());
  EXPECT_TRUE(platform::keyWaiting()) << "the key stays until it is read";
  EXPECT_EQ(platform::readKey(), 'x');
  EXPECT_EQ(platform::readKey(), 27);
  EXPECT_FALSE(platform::keyWaiting());
}

TEST(Keys, TerminalEscapeSequenceIsOneKeyNotEscape) {
  FakeSystem fake;
  fake.terminalInput = true;
  platform::resetRunState();
  for (const char* sequence : {"\x1b[A", "\x1b[1;5C", "\x1bOP"}) {
    for (const char* c = sequence; *c != '\0'; ++c) fake.typeKey(0, static_cast<unsigned char>(*c));
    ASSERT_TRUE(platform::keyWaiting());
    EXPECT_EQ(platform::readKey(), 0) << sequence;
    EXPECT_EQ(platform::readKey(), static_cast<unsigned char>(sequence[std::string(sequence).size() - 1]));
    EXPECT_FALSE(platform::keyWaiting()) << sequence;
  }
  fake.typeKey(0, 27);  // a lone ESC
  ASSERT_TRUE(platform::keyWaiting());
  EXPECT_EQ(platform::readKey(), 27);
}

}  // namespace
}  // namespace veskor::testing
