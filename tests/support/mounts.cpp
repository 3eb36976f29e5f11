// Mounts made for one test and undone when it ends.
#include "support/mounts.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "support/child.h"
#include "support/listings.h"

namespace veskor::testing {

ScopedMount::ScopedMount(std::string source, std::string target, std::string type, unsigned long flags,
                         std::string data)
    : source(std::move(source)),
      mountPoint(std::move(target)),
      type(std::move(type)),
      flags(flags),
      data(std::move(data)) {
  mkdir(mountPoint.c_str(), 0700);
  lastError = mountNow();
}

ScopedMount::~ScopedMount() {
  // Something of the test's may still be open there; detached, the mount
  // goes once that is closed.
  if (isMounted && umount2(mountPoint.c_str(), 0) != 0) umount2(mountPoint.c_str(), MNT_DETACH);
}

int ScopedMount::mountNow() {
  const char* from = source.empty() ? nullptr : source.c_str();
  const char* kind = type.empty() ? nullptr : type.c_str();
  const char* options = data.empty() ? nullptr : data.c_str();
  if (mount(from, mountPoint.c_str(), kind, flags, options) != 0) return errno;
  if ((flags & MS_BIND) != 0 && (flags & MS_RDONLY) != 0 &&
      mount(nullptr, mountPoint.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    const int error = errno;
    umount2(mountPoint.c_str(), MNT_DETACH);
    return error;
  }
  isMounted = true;
  return 0;
}

int ScopedMount::remount() {
  if (isMounted && umount2(mountPoint.c_str(), 0) != 0) return errno;
  isMounted = false;
  return lastError = mountNow();
}

std::string findTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  dirs += ":/usr/sbin:/sbin";
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t end = dirs.find(':', from);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(from, end - from);
    candidate += "/";
    candidate += name;
    if (end > from && access(candidate.c_str(), X_OK) == 0) return candidate;
    from = end + 1;
  }
  return "";
}

RunResult runTool(const Sandbox& sandbox, const std::vector<std::string>& words) {
  return runInChild(sandbox, [&] { execProgram(words, 97); });
}

BindMount bindMountedListing(const Sandbox& sandbox, bool readOnly) {
  const std::string data = sandbox.root() + "/data";
  mkdir(data.c_str(), 0755);
  writeFile(data + "/DIR1", kListing);
  return {data, ScopedMount(data, sandbox.root() + "/view", "", readOnly ? MS_BIND | MS_RDONLY : MS_BIND)};
}

}  // namespace veskor::testing
