// Mounts made for one test, and undone whatever the test asserts (Linux).
#pragma once

#include <string>
#include <vector>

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

// The full path of the program name, on PATH or where Debian keeps the
// tools for root (mkfs, losetup), or "" where it is nowhere.
std::string findTool(const std::string& name);

// Runs a program to its end with its output captured; status 97 when it
// could not be started.
RunResult runTool(const Sandbox& sandbox, const std::vector<std::string>& words);

// A directory data with the small listing in it as DIR1, and view, a bind
// mount of data (read-only when asked), both in the sandbox's root.
struct BindMount {
  std::string data;
  ScopedMount view;
};
BindMount bindMountedListing(const Sandbox& sandbox, bool readOnly = false);

}  // namespace veskor::testing
