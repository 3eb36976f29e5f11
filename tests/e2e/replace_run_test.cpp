// Backup and replacement with the real binary and real filesystems.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/listings.h"
#include "support/mounts.h"

namespace veskor::testing {
namespace {

// A second run finds the listing converted already: it changes no name,
// so the backup keeps the original, and it says what a run says.
TEST(Replace, TwoRunsInARow) {
  Sandbox sandbox;
  writeListingWithBackup();
  const RunResult first = runVeskor(sandbox, {"DIR1"});
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(readFile("DIR1.BAK"), kListing);
  struct stat before;
  ASSERT_EQ(stat("DIR1", &before), 0);
  const RunResult second = runVeskor(sandbox, {"DIR1"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, first.out) << "the console shows the same run";
  EXPECT_EQ(readFile("DIR1"), kConverted);
  EXPECT_EQ(readFile("DIR1.BAK"), kListing) << "the backup still holds the original";
  struct stat after;
  ASSERT_EQ(stat("DIR1", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the listing itself was not replaced";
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

// The earlier backup is replaced only by the old text, in one rename: one
// that cannot be replaced stays as it was, and so does the listing.
TEST(Replace, EarlierBackupThatCannotBeReplaced) {
  Sandbox sandbox;
  writeFile("DIR1", kListing);
  mkdir("DIR1.BAK", 0700);
  writeFile("DIR1.BAK/KEEP", "x");
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(
      result.out.ends_with("\r\nPROCESS COMPLETE!" + failedStepMessage("keeping backup", "DIR1.BAK", "TMP1.$$$")))
      << result.out;
  EXPECT_EQ(result.err, "DIR1.BAK: Is a directory\r\n");
  EXPECT_EQ(readFile("DIR1"), kListing);
  EXPECT_EQ(readFile("TMP1.$$$"), kConverted);
  EXPECT_EQ(readFile("DIR1.BAK/KEEP"), "x");
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK", "TMP1.$$$"})) << "the fresh link is gone";
}

bool aclToolsHere() { return commandWorks("command -v setfacl getfacl setfattr getfattr"); }

// The access ACL and the user attributes of a file, without its name.
std::string accessOf(const std::string& name) {
  return commandOutput("getfacl -c -p '" + name + "' 2>&1; getfattr -d -m - '" + name + "' 2>&1 | grep -v '^# file'");
}

TEST(Replace, AccessListAndAttributesAreKept) {
  if (!aclToolsHere()) GTEST_SKIP() << "needs setfacl, getfacl, setfattr and getfattr (acl, attr)";
  struct Case {
    const char* what;
    const char* setup;  // a shell command, run in the work directory
  };
  const Case cases[] = {
      {"a user entry, mode 640", "chmod 640 DIR1 && setfacl -m u:daemon:rw DIR1"},
      {"a group entry", "setfacl -m g:daemon:r DIR1"},
      {"a default ACL on the directory", "setfacl -d -m u:daemon:rwx,g:daemon:rwx ."},
      {"a user attribute", "setfattr -n user.note -v keep DIR1"},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    writeFile("DIR1", kListing);
    ASSERT_EQ(std::system(c.setup), 0) << c.what;
    const std::string before = accessOf("DIR1");
    const RunResult result = runVeskor(sandbox, {"DIR1"});
    ASSERT_EQ(result.status, 0) << c.what << "\n" << result.out;
    EXPECT_EQ(readFile("DIR1"), kConverted) << c.what;
    EXPECT_EQ(accessOf("DIR1"), before) << c.what;
    EXPECT_EQ(accessOf("DIR1.BAK"), before) << c.what;
  }
}

// The copy made beside a listing on another filesystem keeps what the
// listing had, as the temporary file does.
TEST(Replace, ListingOnAnotherFilesystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Sandbox sandbox;
  const ScopedMount tmpfs("tmpfs", sandbox.root() + "/mnt", "tmpfs", 0, "size=1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs here";
  const std::string& mountPoint = tmpfs.target();
  const std::string listing = mountPoint + "/DIR1";
  writeFile(listing, kListing);
  chmod(listing.c_str(), 0640);
  // A tmpfs keeps ACLs and user attributes on the kernels of today.
  const bool access =
      aclToolsHere() &&
      std::system(("setfacl -m u:daemon:rw " + listing + " && setfattr -n user.note -v keep " + listing).c_str()) == 0;
  const std::string before = access ? accessOf(listing) : "";
  const RunResult result = runVeskor(sandbox, {listing});
  struct stat info = {};
  stat(listing.c_str(), &info);
  const std::string after = access ? accessOf(listing) : "";
  const std::string converted = readFile(listing);
  const std::string backup = readFile(mountPoint + "/DIR1.BAK");
  const bool strayInMount = exists(mountPoint + "/TMP1.$$$") || exists(mountPoint + "/TMP2.$$$");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(converted, kConverted);
  EXPECT_EQ(backup, kListing);
  EXPECT_FALSE(strayInMount);
  EXPECT_TRUE(sandbox.files().empty()) << "the temporary file in the current directory is gone";
  EXPECT_EQ(info.st_mode & 07777, access ? 0660u : 0640u) << "with an ACL the group bits are its mask";
  EXPECT_EQ(after, before);
}

TEST(Replace, FilesystemWithoutAccessListsOrAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a ramfs needs root";
  Sandbox sandbox;
  const ScopedMount ramfs("ramfs", sandbox.root() + "/ramfs", "ramfs");
  if (!ramfs.mounted()) GTEST_SKIP() << "no ramfs here";
  const std::string& mountPoint = ramfs.target();
  const std::string listing = mountPoint + "/DIR1";
  writeFile(listing, kListing);
  chmod(listing.c_str(), 0640);
  // The temporary file lies on the ramfs too, so no copy is made elsewhere.
  const RunResult result = runInChild(sandbox, [&] {
    if (chdir(mountPoint.c_str()) != 0) _exit(97);
    execVeskor({"DIR1"});
  });
  struct stat info = {};
  stat(listing.c_str(), &info);
  const std::string converted = readFile(listing);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(converted, kConverted);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// What a run that could not replace the listing in dir, named listing,
// leaves: the listing as it was, and no backup link.
void expectNotReplaced(const RunResult& failed, const std::string& dir, const std::string& listing) {
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_TRUE(failed.out.ends_with(failedStepMessage("replacing", listing, "TMP1.$$$"))) << failed.out;
  EXPECT_EQ(readFile(dir + "/DIR1"), kListing);
  EXPECT_FALSE(exists(dir + "/DIR1.BAK")) << "no backup link is left behind";
}

// A run that converted the listing in dir and kept its old text as the
// backup.
void expectConverted(const RunResult& run, const std::string& dir) {
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(readFile(dir + "/DIR1"), kConverted);
  EXPECT_EQ(readFile(dir + "/DIR1.BAK"), kListing);
}

// A user who may link the listing but neither rename over it nor remove
// a link of it: in a sticky directory of root's, a listing of root's that
// all may write. Nothing may be changed then, not even the backup's name.
TEST(Replace, ListingInAStickyDirectoryOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  Sandbox sandbox(Sandbox::Reach::kEveryone);
  const std::string sticky = sandbox.root() + "/sticky";
  mkdir(sticky.c_str(), 0755);
  chmod(sticky.c_str(), 01777);
  writeFile(sticky + "/DIR1", kListing);
  chmod((sticky + "/DIR1").c_str(), 0666);
  const RunResult failed = runAs(nobody(), sandbox, [&] {
    if (chdir(sticky.c_str()) != 0) _exit(97);
    execVeskor({"DIR1"});
  });
  expectNotReplaced(failed, sticky, "DIR1");
  EXPECT_EQ(failed.err, "DIR1: Permission denied\r\n");
  const RunResult again = runInChild(sandbox, [&] {
    if (chdir(sticky.c_str()) != 0) _exit(97);
    execVeskor({"DIR1"});
  });
  expectConverted(again, sticky);
}

// An append-only directory takes a backup link but lets it be neither
// renamed over nor removed: the run is refused before the link, so that
// once the operator lifts the attribute the next run works.
TEST(Replace, ListingInAnAppendOnlyDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "setting an append-only directory needs root";
  Sandbox sandbox;
  const std::string area = sandbox.root() + "/area";
  mkdir(area.c_str(), 0755);
  writeFile(area + "/DIR1", kListing);
  const std::string lift = "chattr -a '" + area + "' 2>/dev/null";
  if (std::system(("chattr +a '" + area + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no chattr (e2fsprogs), or no append-only directories here";
  }
  const RunResult failed = runVeskor(sandbox, {"../area/DIR1"});
  // Lifted before anything can fail, or the sandbox could not be removed.
  ASSERT_EQ(std::system(lift.c_str()), 0);
  expectNotReplaced(failed, area, "../area/DIR1");
  expectConverted(runVeskor(sandbox, {"../area/DIR1"}), area);
}

// A listing of another user's that this user may read but not write, in
// a directory that all may write: the new listing could not be given to
// its owner, who would lose it to this user, so the run is refused before
// the conversion, whether it runs from the listing's directory or from a
// sticky one (as /tmp is). Nothing is left behind.
TEST(Replace, ListingThatIsNotOursIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  for (const bool fromSticky : {false, true}) {
    const char* what = fromSticky ? "from a sticky directory" : "from the listing's directory";
    Sandbox sandbox(Sandbox::Reach::kEveryone);
    const std::string area = sandbox.root() + "/area";
    const std::string sticky = sandbox.root() + "/sticky";
    mkdir(area.c_str(), 0777);
    chmod(area.c_str(), 0777);
    mkdir(sticky.c_str(), 0777);
    chmod(sticky.c_str(), 01777);
    writeFile(area + "/DIR1", kListing);
    ASSERT_EQ(chown((area + "/DIR1").c_str(), 1, 1), 0);
    chmod((area + "/DIR1").c_str(), 0644);
    const std::string listing = fromSticky ? area + "/DIR1" : "DIR1";
    const RunResult result = runAs(nobody(), sandbox, [&] {
      if (chdir(fromSticky ? sticky.c_str() : area.c_str()) != 0) _exit(97);
      execVeskor({listing});
    });
    EXPECT_EQ(result.status, 5) << what << "\n" << result.out;
    EXPECT_TRUE(result.out.ends_with(kOpeningFailure)) << what << "\n" << result.out;
    EXPECT_EQ(result.err, (listing + ": Permission denied\r\nveskor: ").append(listing).append(": Permission denied\n"))
        << what;
    EXPECT_EQ(readFile(area + "/DIR1"), kListing) << what;
    EXPECT_FALSE(exists(area + "/DIR1.BAK")) << what;
    EXPECT_FALSE(exists(area + "/TMP1.$$$") || exists(sticky + "/TMP1.$$$")) << what << ": nothing left behind";
  }
}

// A bind mount of the same filesystem: one device, but a rename across
// the two mounts is refused as one across filesystems.
TEST(Replace, ListingReachedThroughABindMount) {
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  Sandbox sandbox;
  BindMount bound = bindMountedListing(sandbox);
  if (!bound.view.mounted()) GTEST_SKIP() << "no bind mount here";
  const std::string& data = bound.data;
  expectConverted(runVeskor(sandbox, {"../view/DIR1"}), data);
  EXPECT_FALSE(exists(data + "/TMP1.$$$") || exists(data + "/TMP2.$$$"));
  EXPECT_TRUE(sandbox.files().empty()) << "the temporary file in the current directory is gone";
  // A second run over the same mounts, made again, on a listing that
  // needs converting again, is as good as the first.
  ASSERT_EQ(bound.view.remount(), 0);
  writeFile(data + "/DIR1", "SECOND\r\n" + kListing);
  const RunResult again = runVeskor(sandbox, {"../view/DIR1"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(readFile(data + "/DIR1"), "SECOND\r\n" + kConverted);
  EXPECT_EQ(readFile(data + "/DIR1.BAK"), "SECOND\r\n" + kListing);
}

// A listing on a read-only mount, reached from a writable current
// directory: no name can change there, so the run is refused before the
// conversion, as any other refusal, and leaves nothing behind.
TEST(Replace, ListingOnAReadOnlyMountIsRefusedAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  Sandbox sandbox;
  const BindMount bound = bindMountedListing(sandbox, true);
  if (!bound.view.mounted()) GTEST_SKIP() << "no read-only bind mount here";
  const RunResult result = runVeskor(sandbox, {"../view/DIR1"});
  // A listing that is not there is still no such file.
  const RunResult missing = runVeskor(sandbox, {"../view/DIR2"});
  EXPECT_EQ(missing.status, 2) << missing.out;
  EXPECT_EQ(missing.err,
            "../view/DIR2: No such file or directory\r\nveskor: ../view/DIR2: No such file or directory\n");
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.out, kRefusedAtOnce);
  EXPECT_EQ(result.err, "../view/DIR1: Permission denied\r\nveskor: ../view/DIR1: Permission denied\n");
  EXPECT_EQ(readFile(bound.data + "/DIR1"), kListing);
  EXPECT_TRUE(sandbox.files().empty());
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
