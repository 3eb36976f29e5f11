// Mounts made for one test and undone when it ends.
#include "support/mounts.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "support/listings.h"

namespace veskor::testing {

// Keeps a mount for the life of an object, and sets up a small listing seen through a bind mount.
// A failed mount does not throw: the constructor stores mountNow's error in lastError and leaves
// isMounted false, so the caller has to ask. remount repeats the mount from the stored arguments,
// and the destructor unmounts only what isMounted vouches for.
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
    // Saved before umount2 can overwrite errno. The first mount is undone, so a failure leaves no
    // writable bind behind.
    const int error = errno;
    umount2(mountPoint.c_str(), MNT_DETACH);
    return error;
  }
  isMounted = true;
  return 0;
}

int ScopedMount::remount() {
  // When the unmount fails, the old mount stays in place and lastError is untouched.
  if (isMounted && umount2(mountPoint.c_str(), 0) != 0) return errno;
  isMounted = false;
  return lastError = mountNow();
}

BindMount bindMountedListing(const Sandbox& sandbox, bool readOnly) {
  const std::string data = sandbox.root() + "/data";
  mkdir(data.c_str(), 0755);
  writeFile(data + "/DIR1", kListing);
  return {data, ScopedMount(data, sandbox.root() + "/view", "", readOnly ? MS_BIND | MS_RDONLY : MS_BIND)};
}

}  // namespace veskor::testing
