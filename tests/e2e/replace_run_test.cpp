// Backup and replacement with the real binary and real filesystems.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"

namespace veskor::testing {
namespace {

const std::string kListing = "HEADER\r\nA.ZIP             100  01-02-93  DESCRIPTION ONE\r\n    MORE TEXT\r\n";
const std::string kConverted = "HEADER\r\nA.ZIP             100  01-02-93  Description one\r\n    more text\r\n";

TEST(Replace, TwoRunsInARow) {
  Sandbox sandbox;
  writeFile("DIR1", kListing);
  writeFile("DIR1.BAK", "AN EARLIER BACKUP\r\n");
  ASSERT_EQ(runVeskor(sandbox, {"DIR1"}).status, 0);
  EXPECT_EQ(readFile("DIR1.BAK"), kListing);
  ASSERT_EQ(runVeskor(sandbox, {"DIR1"}).status, 0);
  EXPECT_EQ(readFile("DIR1"), kConverted);
  EXPECT_EQ(readFile("DIR1.BAK"), kConverted) << "the backup holds the first run's converted text";
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));
}

TEST(Replace, ListingInAnotherDirectory) {
  Sandbox sandbox;
  mkdir("lists.old", 0700);
  writeFile("lists.old/DIR5.LST", kListing);
  const RunResult result = runVeskor(sandbox, {"lists.old/DIR5.LST"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile("lists.old/DIR5.LST"), kConverted);
  EXPECT_EQ(readFile("lists.old/DIR5.BAK"), kListing);
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"lists.old"}) << "nothing is left in the current directory";
}

TEST(Replace, PermissionBitsAreKept) {
  Sandbox sandbox;
  writeFile("DIR1", kListing);
  chmod("DIR1", 0640);
  ASSERT_EQ(runVeskor(sandbox, {"DIR1"}).status, 0);
  struct stat info;
  ASSERT_EQ(stat("DIR1", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(Replace, ThroughASymbolicLinkTheLinkStays) {
  Sandbox sandbox;
  mkdir("lists", 0700);
  mkdir("area", 0700);
  writeFile("lists/DIR1.LST", kListing);
  ASSERT_EQ(symlink("../lists/DIR1.LST", "area/DIR1"), 0);
  const RunResult result = runVeskor(sandbox, {"area/DIR1"});
  EXPECT_EQ(result.status, 0) << result.out;
  struct stat info;
  ASSERT_EQ(lstat("area/DIR1", &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(readFile("area/DIR1"), kConverted);
  EXPECT_EQ(readFile("lists/DIR1.BAK"), kListing) << "the backup lies beside the file the link points to";
  EXPECT_FALSE(exists("area/DIR1.BAK"));
}

TEST(Replace, EarlierBackupThatCannotBeDeleted) {
  Sandbox sandbox;
  writeFile("DIR1", kListing);
  mkdir("DIR1.BAK", 0700);
  writeFile("DIR1.BAK/KEEP", "x");
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with(
      "\r\nPROCESS COMPLETE!\r\r\nError encountered deleting DIR1.BAK, converted text left in TMP1.$$$\a\r\n"))
      << result.out;
  EXPECT_EQ(result.err, "DIR1.BAK: Is a directory\r\n");
  EXPECT_EQ(readFile("DIR1"), kListing);
  EXPECT_EQ(readFile("TMP1.$$$"), kConverted);
}

TEST(Replace, ListingOnAnotherFilesystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Sandbox sandbox;
  const std::string mountPoint = sandbox.root() + "/mnt";
  mkdir(mountPoint.c_str(), 0700);
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs here";
  writeFile(mountPoint + "/DIR1", kListing);
  const RunResult result = runVeskor(sandbox, {mountPoint + "/DIR1"});
  const std::string converted = readFile(mountPoint + "/DIR1");
  const std::string backup = readFile(mountPoint + "/DIR1.BAK");
  const bool strayInMount = exists(mountPoint + "/TMP1.$$$") || exists(mountPoint + "/TMP2.$$$");
  umount(mountPoint.c_str());
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(converted, kConverted);
  EXPECT_EQ(backup, kListing);
  EXPECT_FALSE(strayInMount);
  EXPECT_TRUE(sandbox.files().empty()) << "the temporary file in the current directory is gone";
}

TEST(Run, SymbolicLinkPlantedAtTheTemporaryNameIsNeverFollowed) {
  Sandbox sandbox;
  writeFile("DIR1", "TEXT\r\n");
  ASSERT_EQ(symlink("../VICTIM", "TMP1.$$$"), 0);
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(exists(sandbox.root() + "/VICTIM"));
  EXPECT_EQ(readFile("DIR1"), "TEXT\r\n");
}

}  // namespace
}  // namespace veskor::testing
