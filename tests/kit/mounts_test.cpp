// The test kit's mounts: made as asked, reported when they cannot be, made
// again on request, and gone once their object is, busy or not.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/mounts.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

// Whether something is mounted on path now, as /proc/self/mountinfo has it.
bool mountedAt(const std::string& path) {
  const std::string where = std::filesystem::weakly_canonical(path).string();
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == where) return true;
  }
  return false;
}

// 0 when a file could be made at path, otherwise the error number.
int makeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// Each kind of mount the tests make, in a directory that did not exist,
// there while the object lives and gone with it.
TEST(ScopedMount, EveryKindIsMadeAsAskedAndUndone) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Case {
    const char* what;
    bool bind;  // of the sandbox's directory data, otherwise a filesystem of its type
    const char* type;
    unsigned long flags;
    const char* data;
    int writeError;  // what making a file there meets
  };
  const Case cases[] = {
      {"a tmpfs", false, "tmpfs", 0, "size=64k", 0},
      {"a read-only tmpfs", false, "tmpfs", MS_RDONLY, "size=64k", EROFS},
      {"a ramfs", false, "ramfs", 0, "", 0},
      {"a bind mount", true, "", MS_BIND, "", 0},
      {"a read-only bind mount", true, "", MS_BIND | MS_RDONLY, "", EROFS},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    const std::string data = sandbox.root() + "/data";
    const std::string target = sandbox.root() + "/mnt";
    mkdir(data.c_str(), 0755);
    {
      const ScopedMount made(c.bind ? data : c.type, target, c.type, c.flags, c.data);
      ASSERT_TRUE(made.mounted()) << c.what << ": " << std::strerror(made.error());
      EXPECT_EQ(made.error(), 0) << c.what;
      EXPECT_EQ(made.target(), target) << c.what;
      EXPECT_TRUE(mountedAt(target)) << c.what;
      EXPECT_EQ(makeFile(target + "/FILE"), c.writeError) << c.what;
      if (c.bind && c.writeError == 0) {
        EXPECT_TRUE(exists(data + "/FILE")) << c.what << ": not a view of data";
      }
    }
    EXPECT_FALSE(mountedAt(target)) << c.what;
  }
}

// A file still open there, as after a failed assertion, cannot keep the
// mount: it is detached, and goes once the file is closed.
TEST(ScopedMount, BusyMountIsDetached) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Sandbox sandbox;
  const std::string target = sandbox.root() + "/mnt";
  int fd = -1;
  {
    const ScopedMount tmpfs("tmpfs", target, "tmpfs", 0, "size=64k");
    if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs here";
    fd = open((target + "/OPEN").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
  }
  EXPECT_FALSE(mountedAt(target));
  EXPECT_EQ(write(fd, "x", 1), 1) << "the open file still works";
  close(fd);
}

// A mount that cannot be made says why, and leaves nothing to undo.
TEST(ScopedMount, MountThatCannotBeMadeSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Case {
    const char* what;
    std::string source;  // in the sandbox's root when relative
    const char* type;
    unsigned long flags;
    int error;
  };
  const Case cases[] = {
      {"a filesystem this kernel lacks", "nosuchfs", "nosuchfs", 0, ENODEV},
      {"a bind mount of nothing", "missing", "", MS_BIND, ENOENT},
      {"a read-only bind mount of nothing", "missing", "", MS_BIND | MS_RDONLY, ENOENT},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    const std::string target = sandbox.root() + "/mnt";
    const std::string source = c.flags & MS_BIND ? sandbox.root() + "/" + c.source : c.source;
    const ScopedMount failed(source, target, c.type, c.flags);
    EXPECT_FALSE(failed.mounted()) << c.what;
    EXPECT_EQ(failed.error(), c.error) << c.what << ": " << std::strerror(failed.error());
    EXPECT_FALSE(mountedAt(target)) << c.what;
  }
}

// Made again, a mount is a new one of the same kind: a tmpfs comes back
// empty, a read-only bind mount read-only again.
TEST(ScopedMount, RemountMakesTheMountAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Case {
    const char* what;
    bool bind;
    const char* type;
    unsigned long flags;
    bool fileKept;   // the file made before (in data, for a bind mount)
    int writeError;  // what making a file there meets afterwards
  };
  const Case cases[] = {
      {"a tmpfs", false, "tmpfs", 0, false, 0},
      {"a read-only bind mount", true, "", MS_BIND | MS_RDONLY, true, EROFS},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    const std::string data = sandbox.root() + "/data";
    const std::string target = sandbox.root() + "/mnt";
    mkdir(data.c_str(), 0755);
    ScopedMount made(c.bind ? data : c.type, target, c.type, c.flags);
    ASSERT_TRUE(made.mounted()) << c.what << ": " << std::strerror(made.error());
    ASSERT_EQ(makeFile((c.bind ? data : target) + "/BEFORE"), 0) << c.what;
    ASSERT_EQ(made.remount(), 0) << c.what;
    EXPECT_TRUE(made.mounted()) << c.what;
    EXPECT_TRUE(mountedAt(target)) << c.what;
    EXPECT_EQ(exists(target + "/BEFORE"), c.fileKept) << c.what;
    EXPECT_EQ(makeFile(target + "/AFTER"), c.writeError) << c.what;
  }
}

}  // namespace
}  // namespace veskor::testing
