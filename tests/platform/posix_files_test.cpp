// What the Linux platform layer makes of files: flock(2) sharing, the
// modes of what it creates, and the names it refuses or passes over.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text_stream.h"
#include "support/child.h"
#include "support/fake_system.h"
#include "support/mounts.h"
#include "support/pass.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

using platform::Sharing;

TEST(CreateTempFile, SkipsEveryNameThatIsTaken) {
  Sandbox sandbox;
  platform::resetTempNames();
  writeFile("TMP1.$$$", "");
  ASSERT_EQ(symlink("nowhere", "TMP2.$$$"), 0);  // dangling, still taken
  char name[platform::kNameSize] = {};           // no name yet: the next one is picked
  const platform::Handle first = platform::createTempFile(platform::kHere, name);
  EXPECT_STREQ(name, "TMP3.$$$");
  const platform::Handle second = platform::createTempFile(platform::kHere, name);
  EXPECT_STREQ(name, "TMP4.$$$");  // each try takes the next number
  EXPECT_FALSE(exists("nowhere")) << "a dangling link is never followed";
  platform::closeHandle(first);
  platform::closeHandle(second);
}

TEST(OpenShared, ListingIsSharedTempFileIsExclusive) {
  Sandbox sandbox;
  writeFile("DIR1", "text");
  const platform::Handle listing =
      platform::openShared(platform::kHere, "DIR1", platform::kOpenRead, Sharing::kDenyNone);
  ASSERT_NE(listing, platform::kNoHandle);
  const int other = open("DIR1", O_RDWR);
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0) << "others may go on using the listing";
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "but not exclusively";
  flock(other, LOCK_UN);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  platform::closeHandle(listing);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  // Held exclusively by another process: the open is refused with 5.
  EXPECT_EQ(platform::openShared(platform::kHere, "DIR1", platform::kOpenRead, Sharing::kDenyNone),
            platform::kNoHandle);
  EXPECT_EQ(platform::errorNumber(), 5);
  close(other);

  const platform::Handle temp = platform::openShared(
      platform::kHere, "TMP1.$$$", platform::kOpenWrite | platform::kOpenExclusive, Sharing::kDenyAll);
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
    unsigned flags;
    std::int16_t number;
    const char* text;
  };
  const Case cases[] = {
      {"ADIR", platform::kOpenRead, -1, "Is a directory"},
      {"AFIFO", platform::kOpenRead, -1, "Not a regular file"},
      {"MISSING", platform::kOpenRead, 2, "No such file or directory"},
      {"PLANTED", platform::kOpenExclusive, -1, "File exists"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::openShared(platform::kHere, c.name, c.flags, Sharing::kDenyNone), platform::kNoHandle);
    EXPECT_EQ(platform::errorNumber(), c.number) << c.name;
    EXPECT_STREQ(platform::errorText(), c.text) << c.name;
  }
  EXPECT_FALSE(exists("TARGET")) << "a planted link is never followed";
}

}  // namespace
}  // namespace veskor::testing

namespace veskor::testing {
namespace {

// What a copy beside the listing is given.
void copyAccess(platform::Handle from, platform::Handle to) {
  platform::copyOwner(from, to);
  platform::copyPermissions(from, to);
  platform::copyAttributes(from, to);
}

// Where the ACL cannot go with the mode, the mode alone may not give the
// owning group what the ACL's mask gave the named entries.
TEST(CopyAccess, WithoutAnAccessListTheGroupGetsNoMoreThanItsOwnEntry) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a ramfs needs root";
  if (!commandWorks("command -v setfacl")) GTEST_SKIP() << "needs setfacl (acl)";
  Sandbox sandbox;
  const ScopedMount ramfs("ramfs", sandbox.root() + "/ramfs", "ramfs");
  if (!ramfs.mounted()) GTEST_SKIP() << "no ramfs here";
  writeFile("DIR1", "text");
  chmod("DIR1", 0640);
  ASSERT_EQ(std::system("setfacl -m u:daemon:rw DIR1 && setfattr -n user.note -v keep DIR1"), 0);
  const platform::Handle from = platform::openShared(platform::kHere, "DIR1", platform::kOpenRead, Sharing::kDenyNone);
  const std::string copy = ramfs.target() + "/COPY";
  const platform::Handle to = platform::openShared(platform::kHere, copy.c_str(),
                                                   platform::kOpenWrite | platform::kOpenExclusive, Sharing::kDenyAll);
  ASSERT_NE(from, platform::kNoHandle);
  ASSERT_NE(to, platform::kNoHandle);
  copyAccess(from, to);
  struct stat info = {};
  fstat(to, &info);
  platform::closeHandle(from);
  platform::closeHandle(to);
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "the mask (rw) is not the owning group's entry (r)";
}

// A user who may not give a file away may still give it a group of their
// own: the copy keeps the listing's group, and with it the group's access.
TEST(CopyAccess, GroupIsKeptWhereTheOwnerCannotBe) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  Sandbox sandbox(Sandbox::Reach::kEveryone);
  writeFile("DIR1", "text");
  ASSERT_EQ(chown("DIR1", kDaemon, kDaemon), 0);
  chmod("DIR1", 0664);
  chmod(".", 0777);
  // nobody in the listing's group as well, as a member of it would be.
  const RunResult copied = runAs(nobody({kDaemon}), sandbox, [] {
    const platform::Handle from =
        platform::openShared(platform::kHere, "DIR1", platform::kOpenRead, Sharing::kDenyNone);
    const platform::Handle to = platform::openShared(
        platform::kHere, "COPY", platform::kOpenWrite | platform::kOpenExclusive, Sharing::kDenyAll);
    if (from == platform::kNoHandle || to == platform::kNoHandle) _exit(98);
    copyAccess(from, to);
    _exit(0);
  });
  ASSERT_EQ(copied.status, 0) << "signal " << copied.signal;
  struct stat info = {};
  ASSERT_EQ(stat("COPY", &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_gid, kDaemon);
  EXPECT_EQ(info.st_mode & 07777, 0664u);
}

}  // namespace
}  // namespace veskor::testing

// Early writeback: Linux starts it (Windows has no such call), and it is
// only a hint, whose failure fails nothing.
namespace veskor::testing {
namespace {

using platform::Sharing;

// A write stream on OUT, and what its writes of size bytes in 64 KiB
// pieces leave: the flush's answer.
bool writeThroughStream(std::size_t size) {
  const platform::Handle handle =
      platform::openShared(platform::kHere, "OUT", platform::kOpenWrite | platform::kOpenExclusive, Sharing::kDenyAll);
  EXPECT_NE(handle, platform::kNoHandle);
  platform::TextStream* stream = platform::attachStream(handle, platform::StreamUse::kWriting);
  const std::string piece(65536, 'w');
  for (std::size_t written = 0; written < size; written += piece.size()) {
    if (!putText(*stream, piece.data(), piece.size())) break;
  }
  const bool flushed = stream->flush();
  platform::closeStream(stream);
  return flushed;
}

TEST(TextStream, LongWriteAsksForWriteback) {
  Sandbox sandbox;
  FakeSystem fake;
  // 20 MiB: writeback asked for after 4, 8, 12, 16 and 20 MiB.
  ASSERT_TRUE(writeThroughStream(20 << 20));
  EXPECT_EQ(fake.calls(Op::kWriteback), 5);
  EXPECT_EQ(readFile("OUT"), std::string(20 << 20, 'w'));
}

TEST(TextStream, WritebackThatCannotStartFailsNothing) {
  Sandbox sandbox;
  FakeSystem fake;
  fake.failCall(Op::kWriteback, 1, EIO, true);
  EXPECT_TRUE(writeThroughStream(17 << 20));
  EXPECT_EQ(readFile("OUT").size(), std::size_t{17} << 20) << "every write was made";
}

}  // namespace
}  // namespace veskor::testing
