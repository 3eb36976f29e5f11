// Mounts made for one test, and undone whatever the test asserts (Linux).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/sandbox.h"

namespace veskor::testing {

// A mount that lasts as long as this object. A failed assertion returns
// from the test and skips its own clean-up, but never a destructor: a
// mount left behind would hold the sandbox, and whatever came after it in
// the test run, on a filesystem that is not theirs.
class ScopedMount {
 public:
  // Mounts source on target as mount(2) does, with type, flags and data
  // (tmpfs and ramfs take their own names as source; a bind, MS_BIND and
  // no type). target is made when missing. A bind with MS_RDONLY is made
  // read-only by a second call, as the first ignores the flag.
  ScopedMount(std::string source, std::string target, std::string type, unsigned long flags = 0, std::string data = "");
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  // False when the mount could not be made, which is then error().
  bool mounted() const { return isMounted; }
  // 0 while mounted, otherwise the error number of the step that failed.
  int error() const { return lastError; }
  // Unmounts and mounts again as before: 0, or the error number of the
  // step that failed.
  int remount();
  const std::string& target() const { return mountPoint; }

 private:
  int mountNow();

  std::string source;
  std::string mountPoint;
  std::string type;
  unsigned long flags;
  std::string data;
  bool isMounted = false;
  int lastError = 0;
};

// A directory data with the small listing in it as DIR1, and view, a bind
// mount of data (read-only when asked), both in the sandbox's root.
struct BindMount {
  std::string data;
  ScopedMount view;
};
BindMount bindMountedListing(const Sandbox& sandbox, bool readOnly = false);

// The program's full path, on PATH or where Debian keeps tools for root;
// empty when there is none.
std::string findTool(const std::string& name);
// Runs a program to its end with its output captured; status 97 when it
// could not be started.
RunResult runTool(const Sandbox& sandbox, const std::vector<std::string>& words);

// A kind of filesystem made on an image file.
struct Filesystem {
  const char* type;     // as mount(2) names it
  const char* mkfs;     // the program that makes it
  const char* force;    // mkfs's option to write over an image file
  const char* options;  // mount(2) data, or empty
  unsigned imageMiB;
};
// Test names and failure reports say which filesystem.
void PrintTo(const Filesystem& kind, std::ostream* out);

// A filesystem made on an image file in the sandbox's root, on a loop
// device, mounted at the root's mnt. Whatever happens, the destructor
// unmounts it and frees the loop device.
class LoopMount {
 public:
  LoopMount(const Sandbox& sandbox, const Filesystem& kind)
      : sandbox(sandbox), kind(kind), mountPoint(sandbox.root() + "/mnt") {}
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  // Makes the filesystem and mounts it: empty once it is mounted, else
  // what went wrong. possible() then tells whether that was for want of
  // the program, of loop devices or of the kernel's support (a test then
  // skips), or a failure.
  std::string make();
  bool possible() const { return canBeMade; }
  // Cuts the filesystem off as a power failure would: with
  // FS_SHUTDOWN_FLAGS_LOGFLUSH its log is written out first, with
  // FS_SHUTDOWN_FLAGS_NOLOGFLUSH not even that. Nothing else reaches the
  // disk, and every call on the filesystem fails from then on.
  bool cut(std::uint32_t flags) const;
  // Unmounts and mounts again, so that the filesystem recovers from its
  // log what reached the disk: 0, or the error number of the step.
  int remount() { return filesystem->remount(); }
  const std::string& root() const { return mountPoint; }

 private:
  const Sandbox& sandbox;
  const Filesystem& kind;
  std::string mountPoint;
  std::string device;                     // /dev/loopN while the image is attached
  std::optional<ScopedMount> filesystem;  // once mounted
  bool canBeMade = true;
};

}  // namespace veskor::testing
