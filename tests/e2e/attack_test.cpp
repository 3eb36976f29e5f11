// Other local users against a run of root's, and two runs against each
// other, with the real binary: links and files planted where others may
// write, a lock taken between two steps, a name exchanged before the
// rename, a board that appends under its lock. The moments between steps
// are made long with strace, which holds one system call of the run on
// entry while the other side acts; the trace of those calls shows how far
// the run has got. nobody is the other user.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/child.h"
#include "support/listings.h"
#include "support/mounts.h"
#include "support/strace.h"

namespace veskor::testing {
namespace {

// How long strace holds the call: long enough for the other side to act
// on a loaded machine, short enough for the file to stay quick.
constexpr int kHeldMs = 2000;

// The owner, group and access ACL of a file, as getfacl shows them.
std::string aclOf(const std::string& path) {
  int status = 0;
  const std::string shown = commandOutput("getfacl -p '" + path + "' 2>&1", &status);
  return shown + (status == 0 ? "" : "(getfacl failed)");
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

Owner ownerOf(const std::string& path) {
  struct stat info = {};
  if (stat(path.c_str(), &info) != 0) return {};
  return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

void PrintTo(const Owner& owner, std::ostream* out) {
  *out << owner.uid << ":" << owner.gid << " " << std::oct << owner.mode << std::dec;
}

// A file with these bytes, of owner and the group of the same number.
void writeOwned(const std::string& path, const std::string& bytes, uid_t owner, mode_t mode) {
  writeFile(path, bytes);
  if (chown(path.c_str(), owner, owner) != 0 || chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot give " + path + " its owner and mode");
  }
}

// The other user's move, made as nobody in the work directory: true when
// it was made.
bool asNobody(const Sandbox& sandbox, const std::function<bool()>& move) {
  return runAs(nobody(), sandbox, [&] { _exit(move() ? 0 : 1); }).status == 0;
}

// A listing of daemon's that all may read, on a tmpfs of its own, so that
// the converted text reaches it as a copy made beside it; the run is
// root's, from a work directory that all may write.
struct ListingElsewhere {
  explicit ListingElsewhere(const Sandbox& sandbox)
      : tmpfs("tmpfs", sandbox.root() + "/mnt", "tmpfs", 0, "size=1m,mode=0755"), listing(tmpfs.target() + "/DIR1") {
    chmod(sandbox.work().c_str(), 0777);
    if (tmpfs.mounted()) writeOwned(listing, kListing, kDaemon, 0644);
  }
  ScopedMount tmpfs;
  std::string listing;
};

// Held at the lock of the copy that it makes beside the listing, the
// run's third flock: the pass is over, and the copy not yet written.
HeldRun startHeldBeforeTheCopy(const Sandbox& sandbox, const ListingElsewhere& place) {
  return startHeld(sandbox, "flock", "3", kHeldMs, {place.listing});
}

// Whoever may write the current directory can put something else under
// the temporary file's name once the pass is over: the copy beside the
// listing is made from the file written, never from the name.
TEST(Attack, CopyBesideTheListingIsOfTheFileWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs and acting as nobody need root";
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
  struct Case {
    const char* what;
    bool link;  // a symbolic link to a file only root may read, or a file of theirs
  };
  for (const Case c : {Case{"a link to a file only root may read", true}, Case{"a file of theirs", false}}) {
    Sandbox sandbox(Sandbox::Reach::kEveryone);
    const ListingElsewhere place(sandbox);
    if (!place.tmpfs.mounted()) GTEST_SKIP() << "no tmpfs here";
    const std::string secret = sandbox.root() + "/secret";
    writeOwned(secret, "ROOT ONLY\r\n", 0, 0600);
    const HeldRun run = startHeldBeforeTheCopy(sandbox, place);
    ASSERT_TRUE(waitForTrace(run, "flock(", 3)) << c.what;
    EXPECT_TRUE(asNobody(sandbox, [&] {
      if (c.link) {
        if (symlink(secret.c_str(), "planted") != 0) return false;
      } else {
        writeFile("planted", "THEIRS\r\n");
      }
      return rename("planted", "TMP1.$$$") == 0;
    })) << c.what;
    const RunResult result = finish(run.child);
    EXPECT_EQ(result.status, 0) << c.what << "\n" << result.out;
    EXPECT_EQ(readFile(place.listing), kConverted) << c.what;
    EXPECT_EQ(ownerOf(place.listing), (Owner{kDaemon, kDaemon, 0644})) << c.what;
    EXPECT_EQ(readFile(place.tmpfs.target() + "/DIR1.BAK"), kListing) << c.what;
  }
}

// Whoever may read the listing may lock it exclusively. The run holds its
// shared lock from the open to its end, so such a lock never comes between
// the pass and the copy beside the listing, and the copy gets the
// listing's own owner and mode.
TEST(Attack, ExclusiveLockOfAReaderCannotTakeTheListingsAccess) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs and acting as nobody need root";
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
  Sandbox sandbox(Sandbox::Reach::kEveryone);
  const ListingElsewhere place(sandbox);
  if (!place.tmpfs.mounted()) GTEST_SKIP() << "no tmpfs here";
  const HeldRun run = startHeldBeforeTheCopy(sandbox, place);
  ASSERT_TRUE(waitForTrace(run, "flock(", 3));
  const Child holder = startAs(nobody(), sandbox, [&] {
    const int fd = open(place.listing.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(1, "locked\n", 7) != 7) _exit(1);
    pause();
    _exit(0);
  });
  // At once while the run holds nothing, after its end while it does.
  EXPECT_TRUE(waitForOutput(holder, "locked", 20000));
  const RunResult result = finish(run.child);
  kill(holder.pid, SIGKILL);
  finish(holder);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(readFile(place.listing), kConverted);
  EXPECT_EQ(ownerOf(place.listing), (Owner{kDaemon, kDaemon, 0644}));
}

// A symbolic link is followed only where nobody else can have planted it,
// nor sent the run into a directory its owner may not write: a link of
// one name (the runner's may have more, unless the runner is root), of
// root's, the runner's, or of a user who may write the directory of the
// file it finally names, and in a sticky directory open to all, the
// runner's or the directory owner's. Any other, wherever it is in the
// name, is refused before anything is made, and what it leads to stays as
// it was: here files with lines that end in LF, which a run would rewrite
// in DOS text, and beside which it would put its backup.
TEST(Attack, LinksPlantedByAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  struct Case {
    const char* what;
    const char* typed;   // in the work directory
    const char* link;    // the link on the way, owned by linkOwner
    const char* target;  // what it names, in the sandbox's root
    const char* file;    // the file that typed reaches, there
    uid_t linkOwner;
    bool secondName;  // the link has another name, in the sandbox's root
    bool asNobody;    // the run is nobody's, else root's
    bool refused;
  };
  // area is root's and all may write it, lists is nobody's. config is
  // root's in private, daemon's in daemon, both 0644 in a directory of
  // their owner's, and root's, 0666, in shared, which all may write.
  // notes is nobody's in private and in sticky, root's and sticky, which
  // all may write.
  const Case cases[] = {
      {"nobody's link in a directory all may write", "area/DIR1", "area/DIR1", "private/config", "private/config",
       kNobody, false, false, true},
      {"a link of the user who owns the listings' directory", "lists/DIR1", "lists/DIR1", "private/config",
       "private/config", kNobody, false, false, true},
      {"nobody's link to a directory on the way", "area/private/config", "area/private", "private", "private/config",
       kNobody, false, false, true},
      {"a second name of a link of root's", "area/DIR1", "area/DIR1", "private/config", "private/config", 0, true,
       false, true},
      {"nobody's link to their own file in a directory of root's", "area/DIR1", "area/DIR1", "private/notes",
       "private/notes", kNobody, false, false, true},
      {"nobody's link in a sticky directory open to all, to their file there", "../sticky/DIR1", "../sticky/DIR1",
       "sticky/notes", "sticky/notes", kNobody, false, false, true},
      {"root's link", "area/DIR1", "area/DIR1", "private/config", "private/config", 0, false, false, false},
      {"root's link in a sticky directory open to all", "../sticky/DIR1", "../sticky/DIR1", "private/config",
       "private/config", 0, false, false, false},
      {"the runner's link", "area/DIR1", "area/DIR1", "shared/config", "shared/config", kNobody, false, true, false},
      {"a second name of the runner's link", "area/DIR1", "area/DIR1", "shared/config", "shared/config", kNobody, true,
       true, false},
      {"daemon's link to a file of daemon's", "area/DIR1", "area/DIR1", "daemon/config", "daemon/config", kDaemon,
       false, false, false},
  };
  const std::string config = "root:x:0:0:ROOT:/root:/bin/sh\nDAEMON.ZIP        100  01-02-93  SERVICES\n";
  for (const Case& c : cases) {
    Sandbox sandbox(Sandbox::Reach::kEveryone);
    const std::string root = sandbox.root() + "/";
    for (const auto& [dir, owner, mode] : {std::tuple{"private", 0u, 0755u},
                                           {"shared", 0u, 0777u},
                                           {"daemon", kDaemon, 0755u},
                                           {"sticky", 0u, 01777u}}) {
      mkdir((root + dir).c_str(), mode);
      chmod((root + dir).c_str(), mode);
      ASSERT_EQ(chown((root + dir).c_str(), owner, owner), 0);
      writeOwned(root + dir + "/config", config, owner, (mode & 0777) == 0777 ? 0666 : 0644);
    }
    // Beside nobody's notes, root's own backup of them, which a run that
    // followed the link would replace.
    for (const char* dir : {"private/", "sticky/"}) {
      writeOwned(root + dir + "notes", config, kNobody, 0644);
      writeOwned(root + dir + "notes.BAK", "ROOT'S OWN\n", 0, 0600);
    }
    mkdir("area", 0777);
    chmod("area", 0777);
    mkdir("lists", 0755);
    ASSERT_EQ(chown("lists", kNobody, kNobody), 0);
    // nobody's runs make their temporary file here.
    chmod(".", 0777);
    const std::string first = c.secondName ? root + "first" : c.link;
    ASSERT_EQ(symlink((root + c.target).c_str(), first.c_str()), 0) << c.what;
    ASSERT_EQ(lchown(first.c_str(), c.linkOwner, c.linkOwner), 0) << c.what;
    if (c.secondName) {
      ASSERT_EQ(link(first.c_str(), c.link), 0) << c.what;
    }
    const std::string backup = root + c.file + ".BAK";
    const std::string backupBefore = exists(backup) ? readFile(backup) : "(none)";
    const auto run = [&] { execVeskor({c.typed}); };
    const RunResult result = c.asNobody ? runAs(nobody(), sandbox, run) : runInChild(sandbox, run);
    const std::string file = root + c.file;
    const std::string dir = file.substr(0, file.rfind('/'));
    if (c.refused) {
      EXPECT_EQ(result.status, 5) << c.what << "\n" << result.out;
      EXPECT_EQ(result.out, kRefusedAtOnce) << c.what;
      EXPECT_EQ(result.err, std::string(c.link) + ": Permission denied\r\nveskor: " + c.link + ": Permission denied\n")
          << c.what;
      EXPECT_EQ(readFile(file), config) << c.what;
      EXPECT_EQ(exists(backup) ? readFile(backup) : "(none)", backupBefore) << c.what;
      EXPECT_FALSE(exists(dir + "/TMP1.$$$")) << c.what;
      EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"area", "lists"})) << c.what;
    } else {
      EXPECT_EQ(result.status, 0) << c.what << "\n" << result.out;
      EXPECT_EQ(readFile(file), dosText(modelRun(config).converted)) << c.what;
      EXPECT_EQ(readFile(backup), config) << c.what;
    }
    struct stat info = {};
    EXPECT_TRUE(lstat(c.link, &info) == 0 && S_ISLNK(info.st_mode)) << c.what << ": the link stays a link";
  }
}

// Another user's link is followed where that user may write the
// directory of the file it leads to, whichever way the directory's ACL
// says so: an entry of the user's own, or of a group of theirs, as far as
// the ACL's mask lets it.
TEST(Attack, LinkOfAUserWhoMayWriteThereThroughAnAccessListIsFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  if (!commandWorks("command -v setfacl")) GTEST_SKIP() << "needs setfacl (acl)";
  struct Case {
    const char* acl;  // on the directory, root's and 0755
    bool followed;
  };
  const Case cases[] = {
      {"u:nobody:rwx", true},
      {"g:nogroup:rwx", true},
      {"u:nobody:rwx,m::r-x", false},
      {"u:nobody:r-x,g:nogroup:rwx", false},
  };
  for (const Case& c : cases) {
    Sandbox sandbox(Sandbox::Reach::kEveryone);
    const std::string dir = sandbox.root() + "/lists";
    mkdir(dir.c_str(), 0755);
    writeOwned(dir + "/DIR1", kListing, 0, 0644);
    ASSERT_EQ(std::system(("setfacl -m " + std::string(c.acl) + " '" + dir + "'").c_str()), 0) << c.acl;
    ASSERT_EQ(symlink((dir + "/DIR1").c_str(), "DIR1"), 0);
    ASSERT_EQ(lchown("DIR1", kNobody, kNobody), 0);
    const RunResult result = runVeskor(sandbox, {"DIR1"});
    EXPECT_EQ(result.status, c.followed ? 0 : 5) << c.acl << "\n" << result.out;
    EXPECT_EQ(readFile(dir + "/DIR1"), c.followed ? kConverted : kListing) << c.acl;
    EXPECT_EQ(result.err, c.followed ? "" : "DIR1: Permission denied\r\nveskor: DIR1: Permission denied\n") << c.acl;
  }
}

// Root's link to a listing, in a directory of nobody's, who swaps it for
// a link of their own to a file of root's while the run opens the link:
// the run judges the link it opened, never what the name showed before,
// and refuses it. The open is held (strace) once the trace shows that the
// walk has come to it; the open of the link is found in the trace of a
// run on a copy of the same tree.
TEST(Attack, LinkSwappedAtItsOpenIsJudgedByWhatWasOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as nobody needs root";
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
  const std::string secret = "root:x:0:0:ROOT:/root:/bin/sh\n";
  // The listing in data, root's; nobody's lists holds root's link to it;
  // the secret in private, root's.
  const auto layOut = [&](const Sandbox& sandbox) {
    const std::string root = sandbox.root() + "/";
    for (const char* dir : {"data", "private"}) mkdir((root + dir).c_str(), 0755);
    writeOwned(root + "data/DIR1", kListing, 0, 0644);
    writeOwned(root + "private/config", secret, 0, 0644);
    mkdir("lists", 0755);
    ASSERT_EQ(chown("lists", kNobody, kNobody), 0);
    ASSERT_EQ(symlink((root + "data/DIR1").c_str(), "lists/DIR1"), 0);
  };
  // The opens of the link itself: without following it, only to look.
  const std::string linkOpened = "\"DIR1\", O_RDONLY|O_NOCTTY|O_NOFOLLOW|O_CLOEXEC|O_PATH";
  // Which open it is, counted from the first, the loader's own included.
  int linkOpen = 0;
  {
    Sandbox trial(Sandbox::Reach::kEveryone);
    layOut(trial);
    const std::string trace = trial.root() + "/out/trace";
    const RunResult run = finish(startUnderStrace(trial, {"-o", trace, "-e", "trace=openat"}, {"lists/DIR1"}));
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string calls = readFile(trace);
    const std::size_t at = calls.find(linkOpened);
    ASSERT_NE(at, std::string::npos) << calls;
    linkOpen = countOf(calls.substr(0, at), "openat(");
  }
  Sandbox sandbox(Sandbox::Reach::kEveryone);
  layOut(sandbox);
  const std::string root = sandbox.root() + "/";
  const HeldRun run = startHeld(sandbox, "openat", std::to_string(linkOpen), kHeldMs, {"lists/DIR1"});
  ASSERT_TRUE(waitForTrace(run, linkOpened));
  EXPECT_TRUE(asNobody(sandbox, [&] {
    return symlink((root + "private/config").c_str(), "lists/theirs") == 0 && rename("lists/theirs", "lists/DIR1") == 0;
  }));
  const RunResult result = finish(run.child);
  EXPECT_EQ(result.status, 5) << result.out;
  EXPECT_EQ(result.out, kRefusedAtOnce);
  EXPECT_EQ(result.err, "lists/DIR1: Permission denied\r\nveskor: lists/DIR1: Permission denied\n");
  EXPECT_EQ(readFile(root + "private/config"), secret);
  EXPECT_EQ(namesIn(root + "private"), std::vector<std::string>{"config"});
  EXPECT_EQ(readFile(root + "data/DIR1"), kListing);
}

// In a current directory that others may write, the temporary file's
// name can be exchanged with another file's in one step at any moment,
// the last check and the rename no exception: the name that takes the
// listing's lies in the listing's own directory.
TEST(Attack, TemporaryNameExchangedBeforeTheRename) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as nobody needs root";
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
  Sandbox sandbox(Sandbox::Reach::kEveryone);
  chmod(".", 0777);
  mkdir("lists", 0755);
  writeOwned("lists/DIR1", kListing, 0, 0644);
  const HeldRun run = startHeld(sandbox, "renameat,renameat2", "1+", kHeldMs, {"lists/DIR1"});
  // Held in the rename or exchange that gives the listing's name; a
  // backup's is "DIR1.BAK".
  ASSERT_TRUE(waitForTrace(run, "DIR1\""));
  // The exchange may find no temporary file there any more: what it
  // comes to is what the listing shows.
  asNobody(sandbox, [] {
    writeFile("theirs", "THEIRS\r\n");
    return renameat2(AT_FDCWD, "theirs", AT_FDCWD, "TMP1.$$$", RENAME_EXCHANGE) == 0;
  });
  const RunResult result = finish(run.child);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(readFile("lists/DIR1"), kConverted);
  EXPECT_EQ(ownerOf("lists/DIR1"), (Owner{0, 0, 0644}));
  EXPECT_EQ(readFile("lists/DIR1.BAK"), kListing);
}

// A first run on the listing from start to end while the second is held:
// the second must find the listing replaced and give up, and the original
// stay as the backup.
void expectTheSecondToGiveUp(const Sandbox& sandbox, const HeldRun& second, const std::string& listing) {
  const RunResult first = runVeskor(sandbox, {listing});
  const RunResult result = finish(second.child);
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_TRUE(result.out.ends_with(changedMessage(listing))) << result.out;
  EXPECT_EQ(readFile(listing), kConverted);
  EXPECT_EQ(readFile(listing + ".BAK"), kListing) << "the original is the backup";
}

// Two runs on one listing at once, from another directory of the
// listing's filesystem. The second is held once its converted text has a
// name beside the listing, where it removes the temporary file, and the
// first runs from start to end meanwhile: the second must find the
// listing replaced and give up, and the original stay as the backup.
TEST(Attack, TwoRunsAtOnceKeepTheOriginal) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
#if defined(__SANITIZE_THREAD__)
  // The sanitizer's runtime removes a file of its own at the start, which
  // would be the unlink held.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  Sandbox sandbox;
  mkdir("lists", 0755);
  writeListingWithBackup("lists/");
  const HeldRun second = startHeld(sandbox, "unlink,unlinkat", "1", kHeldMs, {"lists/DIR1"});
  ASSERT_TRUE(waitForTrace(second, "unlink"));
  expectTheSecondToGiveUp(sandbox, second, "lists/DIR1");
  EXPECT_EQ(namesIn("lists"), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"lists"});
}

// Two runs at once again, the second held just after its fresh second name
// of the listing has replaced the earlier backup: the first runs to its
// end meanwhile and takes that backup, a second name of the original, as
// its own. The second then finds the listing replaced and gives up; the
// backup name, by then the original's only name, must stay.
TEST(Attack, RunThatGivesUpLeavesTheOriginalAsTheBackup) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
  Sandbox sandbox;
  writeListingWithBackup();
  const HeldRun second = startHeld(sandbox, "renameat", "1", kHeldMs, {"DIR1"}, "delay_exit");
  ASSERT_TRUE(waitForTrace(second, "DIR1.BAK\""));
  expectTheSecondToGiveUp(sandbox, second, "DIR1");
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));
}

// A user who may read the listing but not write it, and cannot give a new
// file to the listing's owner, would take the listing from its owner and
// from the users of its ACL: refused before the conversion, with nothing
// changed. Here nobody in daemon's group, in a directory all may write,
// where protected hard links refuse nobody a link of the listing.
TEST(Attack, ListingThatCannotBeGivenBackToItsOwnerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  if (!commandWorks("command -v setfacl getfacl")) GTEST_SKIP() << "needs setfacl and getfacl (acl)";
  Sandbox sandbox(Sandbox::Reach::kEveryone);
  chmod(".", 0777);
  writeOwned("DIR1", kListing, kDaemon, 0640);
  ASSERT_EQ(std::system("setfacl -m u:bin:rw DIR1"), 0);
  const std::string before = aclOf("DIR1");
  const RunResult result = runAs(nobody({kDaemon}), sandbox, [] { execVeskor({"DIR1"}); });
  EXPECT_EQ(result.status, 5) << result.out;
  EXPECT_EQ(result.out, kRefusedAtOnce);
  EXPECT_EQ(result.err, "DIR1: Permission denied\r\nveskor: DIR1: Permission denied\n");
  EXPECT_EQ(readFile("DIR1"), kListing);
  EXPECT_EQ(aclOf("DIR1"), before);
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"});
}

// Owner, ACL and attributes are copied onto the temporary file; a copy
// that fails for any reason but "not permitted" or "not supported" would
// leave the new listing without them: the run fails at that step, and
// the listing, its ACL and the earlier backup stay as they were.
TEST(Attack, AccessThatCannotBeCopiedFailsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the listing to daemon needs root";
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
  if (!commandWorks("command -v setfacl getfacl setfattr")) GTEST_SKIP() << "needs setfacl, getfacl and setfattr";
  struct Case {
    const char* inject;
    const char* step;
  };
  // The listing has an ACL and a user attribute: the first fsetxattr sets
  // the ACL, the second the attribute.
  const Case cases[] = {
      {"fchown:error=EIO", "copying owner to"},
      {"fsetxattr:error=EIO:when=1", "copying permissions to"},
      {"fsetxattr:error=EIO:when=2", "copying attributes to"},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    writeOwned("DIR1", kListing, kDaemon, 0640);
    ASSERT_EQ(std::system("setfacl -m u:bin:rw DIR1 && setfattr -n user.note -v keep DIR1"), 0);
    writeFile("DIR1.BAK", kEarlierBackup);
    const std::string before = aclOf("DIR1");
    const RunResult result =
        finish(startUnderStrace(sandbox, {"-o", "/dev/null", "-e", std::string("inject=") + c.inject}, {"DIR1"}));
    EXPECT_EQ(result.status, 1) << c.inject << "\n" << result.out;
    EXPECT_TRUE(result.out.ends_with("\r\r\nError encountered " + std::string(c.step) + " TMP1.$$$\a\r\n"))
        << c.inject << "\n"
        << result.out;
    EXPECT_EQ(result.err, "TMP1.$$$: Input/output error\r\nveskor: DIR1: " + std::string(c.step) +
                              " TMP1.$$$: Input/output error\n")
        << c.inject;
    EXPECT_EQ(readFile("DIR1"), kListing) << c.inject;
    EXPECT_EQ(aclOf("DIR1"), before) << c.inject;
    EXPECT_EQ(readFile("DIR1.BAK"), kEarlierBackup) << c.inject;
    EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"})) << c.inject;
  }
}

// A runner who is not of the listing's group converts a listing of
// theirs in a setgid directory of another group, staff: the new listing
// has staff for its group, and that group must gain nothing by it. With
// ACLs the old group keeps its access through an entry of its own and
// staff gets what others had; without them (btrfs mounted noacl, where
// reading an ACL and setting one both fail), staff's bits become the
// other bits.
TEST(Attack, GroupThatCannotBeKeptGainsNoAccess) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a filesystem and acting as nobody need root";
  constexpr gid_t kStaff = 50;
  struct Case {
    const char* what;
    const char* options;  // btrfs's mount options
    mode_t mode;
    const char* access;  // as getfacl shows it
  };
  const Case cases[] = {
      {"with ACLs", "", 0664, "user::rw-\ngroup::r--\ngroup:daemon:rw-\nmask::rw-\nother::r--\n\n"},
      {"without ACLs", "noacl", 0644, "user::rw-\ngroup::r--\nother::r--\n\n"},
  };
  for (const Case& c : cases) {
    Sandbox sandbox(Sandbox::Reach::kEveryone);
    const Filesystem btrfs = {"btrfs", "mkfs.btrfs", "-f", c.options, 128};
    LoopMount disk(sandbox, btrfs);
    const std::string failure = disk.make();
    if (!failure.empty() && !disk.possible()) GTEST_SKIP() << failure;
    ASSERT_EQ(failure, "") << c.what;
    const std::string lists = disk.root() + "/lists";
    mkdir(lists.c_str(), 0775);
    ASSERT_EQ(chown(lists.c_str(), kNobody, kStaff), 0);
    chmod(lists.c_str(), 02775);
    const std::string listing = lists + "/DIR1";
    writeFile(listing, kListing);
    ASSERT_EQ(chown(listing.c_str(), kNobody, kDaemon), 0);
    chmod(listing.c_str(), 0664);
    const RunResult result = runAs(nobody(), sandbox, [&] {
      if (chdir(lists.c_str()) != 0) _exit(98);
      execVeskor({"DIR1"});
    });
    EXPECT_EQ(result.status, 0) << c.what << "\n" << result.out;
    EXPECT_EQ(readFile(listing), kConverted) << c.what;
    EXPECT_EQ(ownerOf(listing), (Owner{kNobody, kStaff, c.mode})) << c.what;
    EXPECT_EQ(commandOutput("getfacl -cp '" + listing + "' 2>&1"), c.access) << c.what;
  }
}

// A listing whose directory the runner may not write can never be
// replaced there, wherever the temporary file could be made: refused
// before the conversion, with nothing made anywhere.
TEST(Attack, DirectoryThatCannotBeWrittenIsRefusedBeforeTheConversion) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  Sandbox sandbox(Sandbox::Reach::kEveryone);
  chmod(".", 0777);
  mkdir("lists", 0755);
  writeOwned("lists/DIR1", kListing, 0, 0666);
  const RunResult result = runAs(nobody(), sandbox, [] { execVeskor({"lists/DIR1"}); });
  EXPECT_EQ(result.status, 5) << result.out;
  EXPECT_EQ(result.out, kRefusedAtOnce) << "no \"Start - Reading in\"";
  EXPECT_EQ(result.err, "lists/DIR1: Permission denied\r\nveskor: lists/DIR1: Permission denied\n");
  EXPECT_EQ(readFile("lists/DIR1"), kListing);
  EXPECT_EQ(namesIn("lists"), std::vector<std::string>{"DIR1"});
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"lists"});
}

// A board appends an upload's line under its own exclusive lock of the
// listing. The run holds its shared lock until the names are changed and
// synced: a board that comes in the middle waits, and appends to the new
// listing, never only to the backup.
TEST(Attack, BoardThatLocksBeforeAppendingWaitsForTheRun) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
  if (!commandWorks("command -v flock")) GTEST_SKIP() << "needs flock (util-linux)";
  Sandbox sandbox;
  writeFile("DIR1", kListing);
  // Held in the rename or exchange that gives the listing's name, as above.
  const HeldRun run = startHeld(sandbox, "renameat,renameat2", "1+", kHeldMs, {"DIR1"});
  ASSERT_TRUE(waitForTrace(run, "DIR1\""));
  const std::string upload = "B.ZIP             200  01-03-93  AN UPLOAD\r\n";
  const Child board = startInChild(sandbox, [&] {
    execProgram({"/usr/bin/env", "flock", "-x", "DIR1", "sh", "-c", "printf %s \"$1\" >>DIR1", "sh", upload}, 97);
  });
  const RunResult result = finish(run.child);
  const RunResult appended = finish(board);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(appended.status, 0) << appended.err;
  EXPECT_EQ(readFile("DIR1"), kConverted + upload);
  EXPECT_EQ(readFile("DIR1.BAK"), kListing);
}

// A board that keeps the listing mapped (MAP_SHARED) and writes through
// the map: before the run, and again while the run is between its pass
// and its last step (held at the sync of the converted text). The kernel
// changes the listing's times only at the first write to a page since
// that page was written back; the run writes the listing's pages back as
// it measures it, so the second write shows, and the run leaves the
// listing to the board. A filesystem that keeps files in memory alone
// (tmpfs) writes nothing back; there such a write can pass unseen.
TEST(Attack, WriteThroughASharedMappingIsSeen) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
  Sandbox sandbox;
  writeFile("DIR1", kListing);
  if (commandOutput("stat -f -c %T .") == "tmpfs\n") GTEST_SKIP() << "a tmpfs writes no pages back";
  const int fd = open("DIR1", O_RDWR);
  ASSERT_GE(fd, 0);
  char* map = static_cast<char*>(mmap(nullptr, kListing.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const std::size_t at = kListing.find("ONE");
  map[at] = 'W';
  const HeldRun run = startHeld(sandbox, "fsync", "1", kHeldMs, {"DIR1"});
  ASSERT_TRUE(waitForTrace(run, "fsync("));
  map[at + 1] = 'O';
  map[at + 2] = 'N';
  munmap(map, kListing.size());
  const RunResult result = finish(run.child);
  std::string theirs = kListing;
  theirs.replace(at, 3, "WON");
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_TRUE(result.out.ends_with(changedMessage("DIR1"))) << result.out;
  EXPECT_EQ(readFile("DIR1"), theirs);
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"});
}

}  // namespace
}  // namespace veskor::testing
