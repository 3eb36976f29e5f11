// Mounts made for one test and undone when it ends.
#include "support/mounts.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/listings.h"

#ifndef FS_IOC_SHUTDOWN
// Older kernel headers know the call only by its XFS name; ext4 and xfs
// take the same number and flags.
#define FS_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif

namespace veskor::testing {

ScopedMount::ScopedMount(std::string source, std::string target, std::string type, unsigned long flags,
                         std::string data)
    : source(std::move(source)),
      mountPoint(std::move(target)),
      type(std::move(type)),
      flags(flags),
      data(std::move(data)) {
  // The result of mkdir is ignored on purpose: a target that already exists is fine, and one that
  // cannot be made lets mount fail next, which puts the reason in lastError.
  mkdir(mountPoint.c_str(), 0700);
  lastError = mountNow();
}

ScopedMount::~ScopedMount() {
  // Something of the test's may still be open there; detached, the mount
  // goes once that is closed.
  if (isMounted && umount2(mountPoint.c_str(), 0) != 0) umount2(mountPoint.c_str(), MNT_DETACH);
}

int ScopedMount::mountNow() {
  // Empty strings become null pointers, the form in which mount(2) takes an argument that does not
  // apply, as with the type of a bind.
  const char* from = source.empty() ? nullptr : source.c_str();
  const char* kind = type.empty() ? nullptr : type.c_str();
  const char* options = data.empty() ? nullptr : data.c_str();
  if (mount(from, mountPoint.c_str(), kind, flags, options) != 0) return errno;
  if ((flags & MS_BIND) != 0 && (flags & MS_RDONLY) != 0 &&
      mount(nullptr, mountPoint.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    // errno is saved first because umount2 may overwrite it. The bind is still writable at this
    // point, so it is taken off again: a caller who asked for a read-only view gets either that or
    // no mount at all.
    const int error = errno;
    umount2(mountPoint.c_str(), MNT_DETACH);
    return error;
  }
  isMounted = true;
  return 0;
}

int ScopedMount::remount() {
  // Unlike the destructor, this does not fall back on MNT_DETACH: a file still open below the
  // mount point shows up as EBUSY. On that return isMounted stays true, so the destructor still
  // has the mount to undo.
  if (isMounted && umount2(mountPoint.c_str(), 0) != 0) return errno;
  // Cleared before the new attempt, so that a failing mountNow leaves the destructor nothing to
  // unmount.
  isMounted = false;
  return lastError = mountNow();
}

BindMount bindMountedListing(const Sandbox& sandbox, bool readOnly) {
  const std::string data = sandbox.root() + "/data";
  mkdir(data.c_str(), 0755);
  writeFile(data + "/DIR1", kListing);
  // ScopedMount can be neither copied nor moved. It is built in place inside the returned
  // aggregate, so exactly one destructor unmounts it.
  return {data, ScopedMount(data, sandbox.root() + "/view", "", readOnly ? MS_BIND | MS_RDONLY : MS_BIND)};
}

std::string findTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  dirs += ":/usr/sbin:/sbin";
  // With PATH unset, dirs is ":/usr/sbin:/sbin", 16 characters long. The empty first entry fails
  // end > from and is skipped, the next two start at 1 and 11, and from then becomes 17, which
  // ends the loop.
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t end = dirs.find(':', from);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(from, end - from) + "/" + name;
    if (end > from && access(candidate.c_str(), X_OK) == 0) return candidate;
    from = end + 1;
  }
  return "";
}

RunResult runTool(const Sandbox& sandbox, const std::vector<std::string>& words) {
  return runInChild(sandbox, [&] { execProgram(words, 97); });
}

void PrintTo(const Filesystem& kind, std::ostream* out) { *out << kind.type; }

LoopMount::~LoopMount() {
  // The device is freed only once nothing is mounted from it.
  filesystem.reset();
  if (!device.empty()) runTool(sandbox, {findTool("losetup"), "--detach", device});
}

std::string LoopMount::make() {
  canBeMade = false;
  const std::string mkfs = findTool(kind.mkfs);
  if (mkfs.empty()) return std::string("no ") + kind.mkfs + " here";
  if (!exists("/dev/loop-control") || findTool("losetup").empty()) return "no loop devices here";
  // From here on a failure counts as a real one, except where no loop device can be had or the
  // kernel lacks the filesystem; those two set the flag back.
  canBeMade = true;
  const std::string image = sandbox.root() + "/" + kind.type + ".img";
  writeFile(image, "");
  // The cast comes before the shift so that the size is computed as off_t: 4096 MiB is 2^32 bytes,
  // which would wrap to 0 in a 32-bit unsigned.
  if (truncate(image.c_str(), static_cast<off_t>(kind.imageMiB) << 20) != 0) return std::strerror(errno);
  const RunResult made = runTool(sandbox, {mkfs, "-q", kind.force, image});
  if (made.status != 0) return std::string(kind.mkfs) + ": " + made.err;
  const RunResult attached = runTool(sandbox, {findTool("losetup"), "--find", "--show", image});
  if (attached.status != 0) {
    canBeMade = false;
    return "no loop device to be had: " + (attached.err.empty() ? "losetup failed" : attached.err);
  }
  // losetup prints the device name and a line feed, which is cut off here. The name is stored
  // before mounting, so the destructor detaches the device even when the mount fails.
  device = attached.out.substr(0, attached.out.find('\n'));
  filesystem.emplace(device, mountPoint, kind.type, 0, kind.options);
  const int error = filesystem->error();
  if (error == 0) return "";
  // ENODEV is mount(2)'s answer for a filesystem type the kernel does not have, so the test may
  // skip.
  if (error == ENODEV) canBeMade = false;
  return std::string("mounting ") + kind.type + ": " + std::strerror(error);
}

bool LoopMount::cut(std::uint32_t flags) const {
  // Any descriptor on the filesystem serves for the ioctl, so its top directory is opened. It must
  // be closed again before remount(), whose plain unmount would otherwise be refused as busy.
  const int fd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool done = ioctl(fd, FS_IOC_SHUTDOWN, &flags) == 0;
  close(fd);
  return done;
}

}  // namespace veskor::testing
