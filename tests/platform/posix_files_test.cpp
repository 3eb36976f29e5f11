// What the Linux platform layer makes of files: flock(2) sharing, the
// modes of what it creates, and the names it refuses or passes over.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

using platform::Access;
using platform::Creation;
using platform::Sharing;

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

}  // namespace
}  // namespace veskor::testing
