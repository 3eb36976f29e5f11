// Files by handle.
//
//   opens, reads, writes and syncs     openShared ... syncHandle
//   names and their parts              copyName, isSeparator, fileNamePart
//   finding a file                     locate: the walk, and its rule for links
//   temporary names                    createTempFile and the UnderNewName steps
//   the steps of a replacement         links, renames, exchanges, checks
//   what a copy keeps                  owner, permissions, attributes, data
#include "platform/files.h"

#include <cstdio>
#include <cstring>

#include "platform/errors.h"
#include "platform/system.h"

namespace veskor::platform {

namespace {

// Each try of a temporary name takes the next number, through the whole run.
unsigned tempNumber = 0;
constexpr unsigned kTempNameTries = 65535;

// Records the errno of the call that just failed and answers false.
bool failed() {
  recordError(errno);
  return false;
}

// Refusals that mean only that this process may not, or this filesystem
// cannot, keep something of a file: an owner, an ACL, an attribute.
bool notPermittedOrSupported(int error) {
  // ENOTSUP and EOPNOTSUPP are one value on Linux, not everywhere.
  // NOLINTNEXTLINE(misc-redundant-expression)
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

bool nameTaken(Handle dir, const char* name) {
  FileStatus info;
  return system().lstat(dir, name, &info) == 0;
}

// Puts the next unused temporary name of dir into name; false when none
// is left.
bool nextTempName(Handle dir, char* name) {
  for (unsigned tries = 0; tries < kTempNameTries; ++tries) {
    std::snprintf(name, kNameSize, "TMP%u.$$$", ++tempNumber);
    if (!nameTaken(dir, name)) return true;
  }
  recordError(EEXIST);
  return false;
}

NameChange nameChangeFailed() {
  const int error = errno;
  recordError(error);
  return error == EXDEV ? NameChange::kCrossDevice : NameChange::kFailed;
}

// The outcome of a name change that answered result; notHere tells the
// refusals that mean this filesystem cannot make that kind of change.
NameChange outcomeOf(int result, bool (*notHere)(int)) {
  if (result == 0) return NameChange::kDone;
  if (!notHere(errno)) return nameChangeFailed();
  recordError(errno);
  return NameChange::kNotHere;
}

// Makes a name change under the next unused temporary name of dir, and
// under the one after whenever a name was taken meanwhile.
template <typename Change>
NameChange underNewName(Handle dir, char* name, Change change) {
  for (;;) {
    if (!nextTempName(dir, name)) return NameChange::kFailed;
    const NameChange outcome = change(name);
    if (outcome != NameChange::kFailed || savedError().systemError != EEXIST) return outcome;
  }
}

// Reads exactly size bytes from offset on; false when they are not all there.
bool readWhole(Handle handle, char* data, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    const long got = retryInterrupted([&] { return system().readAt(handle, data, size, offset); });
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// -- finding a file --

// Symbolic links followed in one name at most, as the kernel allows.
constexpr int kMostLinks = 40;

// The length of the part of name that names a root to start from: "/",
// and on Windows a drive ("C:\", "C:") or a share ("\\server\share\").
std::size_t rootLength(const char* name) {
#ifdef _WIN32
  if (isSeparator(name[0]) && isSeparator(name[1]) && name[0] != ':') {
    std::size_t at = 2;
    for (int parts = 0; parts < 2 && name[at] != '\0'; ++parts) {
      while (name[at] != '\0' && !isSeparator(name[at])) ++at;
      if (name[at] != '\0') ++at;
    }
    return at;
  }
  if (name[0] != '\0' && name[1] == ':') return isSeparator(name[2]) ? 3 : 2;
#endif
  return isSeparator(name[0]) ? 1 : 0;
}

// An open made again for as long as a signal interrupts it.
int openIn(Handle dir, const char* name, unsigned flags) {
  return retryInterrupted([&] { return system().open(dir, name, flags, Sharing::kDenyNone); });
}

// Appends text to a name buffer; false when it does not fit.
bool append(char* to, const char* text, std::size_t length) {
  const std::size_t used = std::strlen(to);
  if (used + length >= kNameSize) {
    recordNameTooLong();
    return false;
  }
  std::memcpy(to + used, text, length);
  to[used + length] = '\0';
  return true;
}

bool appendPart(char* shown, const char* part) {
  const char separator[] = {kPathSeparators[0], '\0'};
  return append(shown, part, std::strlen(part)) && append(shown, separator, 1);
}

// One walk through a name, with the links it may still follow.
struct Walk {
  int linksLeft = kMostLinks;
  char* refused = nullptr;
  // The links followed that belong to neither root nor the runner: each is
  // judged once the directory that the name finally leads to is known,
  // since its owner must be able to write there.
  int others = 0;
  unsigned owners[kMostLinks + 1] = {};
};
// Their names as messages give them; kept out of the walk, which lives on
// the stack.
char otherLinks[kMostLinks + 1][kNameSize];

// A file the walk looked at through a handle of its own: the handle and
// what it showed, or the error of the look where there is no handle.
struct Found {
  Handle handle = kNoHandle;
  FileStatus status;
  int error = 0;
};

// Refuses the link named at shown + name: false, always.
bool refuse(Walk& walk, const char* shown, const char* name) {
  std::strcpy(walk.refused, shown);
  if (append(walk.refused, name, std::strlen(name))) recordError(EACCES);
  return false;
}

// What the link found in dir, as its own handle shows it, tells by itself
// of whether it may be followed. A second name can have been given to a
// link by anyone who may write somewhere on its filesystem (where
// fs.protected_hardlinks is off): so only the runner's own is followed
// then, and never for root, whose links (one that names a file of root's
// from /etc, say) are the ones another user would lay in root's way. In a
// sticky directory that others may write,
// the kernel's rule for links there (fs.protected_symlinks) holds too: the
// runner's or the directory owner's. Some other user's link is noted, to
// be judged at the end of the walk.
bool mayFollowFrom(Walk& walk, Handle dir, const FileStatus& link, const char* shown, const char* name) {
  constexpr unsigned kSticky = 01000;
  constexpr unsigned kOthersWrite = 0002;
  const unsigned runner = system().effectiveUser();
  if (link.links != 1 && (link.owner != runner || runner == 0)) return refuse(walk, shown, name);
  FileStatus directory;
  if (system().stat(dir, ".", &directory) != 0) return failed();
  const bool openToAll = (directory.permissions & kSticky) != 0 && (directory.permissions & kOthersWrite) != 0;
  if (openToAll && link.owner != runner && link.owner != directory.owner) return refuse(walk, shown, name);
  if (link.owner == 0 || link.owner == runner) return true;
  walk.owners[walk.others] = link.owner;
  std::strcpy(otherLinks[walk.others], shown);
  if (!append(otherLinks[walk.others], name, std::strlen(name))) return false;
  ++walk.others;
  return true;
}

// The links of other users on the way, judged against dir, the directory
// of the file that the name finally leads to: each is followed only when
// its owner may write there, so that the names the replacement makes and
// replaces there are names the link's owner could have made anyway.
bool othersMayWriteIn(const Walk& walk, Handle dir) {
  for (int link = 0; link < walk.others; ++link) {
    if (system().mayWriteAs(dir, walk.owners[link]) != 0) {
      std::strcpy(walk.refused, otherLinks[link]);
      recordError(EACCES);
      return false;
    }
  }
  return true;
}

bool resolve(Walk& walk, Handle from, const char* path, Place* place, Found* file);

// Follows the link that is open on link, found in the directory dir: what
// it names is resolved from dir, into place and file.
bool follow(Walk& walk, Handle dir, Handle link, const char* shown, Place* place, Found* file) {
  if (walk.linksLeft-- == 0) {
    recordError(ELOOP);
    return false;
  }
  char target[kNameSize];
  if (retryInterrupted([&] { return system().readLink(link, target, sizeof target); }) < 0) return failed();
  std::strcpy(place->shown, shown);
  return resolve(walk, dir, target, place, file);
}

// A handle of our own on the directory that dir stands for, which may be
// kHere: a directory opened for reading where that is allowed (a sync and
// the directory's attributes need one), else one to look through.
Handle ownDirectory(Handle dir) {
  int fd = openIn(dir, ".", kOpenDirectory);
  if (fd < 0) fd = openIn(dir, ".", kOpenLook | kOpenDirectory);
  if (fd < 0) {
    failed();
    return kNoHandle;
  }
  return fd;
}

// Resolves path from the directory from (kept open; the walk opens and
// closes its own handles): place gets the directory that holds the file
// path names, and the file's name in it. place->shown holds, on entry, how
// messages name from. Every part is opened once, without following a
// link, and judged by what that handle shows, so that a name changed
// meanwhile changes nothing the walk relies on. file gets the handle on
// the file itself and what it showed, for the caller to close; no handle
// where the file could not be looked at, which its open then reports.
bool resolve(Walk& walk, Handle from, const char* path, Place* place, Found* file) {
  Handle dir = from;
  const auto leave = [&](Handle next) {
    if (dir != from) system().close(dir);
    dir = next;
  };
  if (const std::size_t root = rootLength(path); root > 0) {
    char rootName[kNameSize];
    std::memcpy(rootName, path, root);
    rootName[root] = '\0';
    const int fd = openIn(kHere, rootName, kOpenLook | kOpenDirectory);
    if (fd < 0) return failed();
    leave(fd);
    std::strcpy(place->shown, rootName);
    path += root;
  }
  for (;;) {
    while (isSeparator(*path)) ++path;
    const char* end = path;
    while (*end != '\0' && !isSeparator(*end)) ++end;
    char part[kNameSize];
    const std::size_t length = static_cast<std::size_t>(end - path);
    if (length == 0 || length >= kNameSize) {
      // A name that ends in a separator names a directory, never a listing.
      if (length == 0) recordError(ENOTDIR);
      if (length != 0) recordNameTooLong();
      leave(from);
      return false;
    }
    std::memcpy(part, path, length);
    part[length] = '\0';
    const char* rest = end;
    while (isSeparator(*rest)) ++rest;
    const bool last = *rest == '\0' && *end == '\0';
    path = rest;
    if (!last && std::strcmp(part, ".") == 0) continue;
    Found found;
    found.handle = openIn(dir, part, kOpenLook | kOpenNoFollow);
    if (found.handle < 0 || system().fstat(found.handle, &found.status) != 0) {
      found.error = errno;
      if (found.handle >= 0) system().close(found.handle);
      found.handle = kNoHandle;
      if (!last) {
        recordError(found.error);
        leave(from);
        return false;
      }
    }
    if (found.handle != kNoHandle && found.status.type == FileType::kSymbolicLink) {
      char shown[kNameSize];
      std::strcpy(shown, place->shown);
      Place target;
      Found reached;
      bool followed = mayFollowFrom(walk, dir, found.status, shown, part) &&
                      follow(walk, dir, found.handle, shown, last ? place : &target, last ? file : &reached);
      system().close(found.handle);
      if (last) {
        leave(from);
        return followed;
      }
      // A directory reached through a link: its target, resolved whole,
      // must be a directory, and the walk goes on from there.
      if (followed) {
        system().close(target.dir);
        if (reached.handle == kNoHandle) recordError(reached.error);
        if (reached.handle != kNoHandle && reached.status.type != FileType::kDirectory) recordError(ENOTDIR);
        followed = reached.handle != kNoHandle && reached.status.type == FileType::kDirectory;
      }
      if (!followed) {
        if (reached.handle != kNoHandle) system().close(reached.handle);
        leave(from);
        return false;
      }
      leave(reached.handle);
      std::strcpy(place->shown, target.shown);
      if (!appendPart(place->shown, target.name)) {
        leave(from);
        return false;
      }
      continue;
    }
    if (last) {
      // Held for reading where that is allowed: a sync of its entries and
      // a look at its attributes need that.
      place->dir = ownDirectory(dir);
      leave(from);
      std::strcpy(place->name, part);
      if (place->dir == kNoHandle) {
        if (found.handle != kNoHandle) system().close(found.handle);
        return false;
      }
      *file = found;
      return true;
    }
    if (found.status.type == FileType::kDirectory) {
      leave(found.handle);
      if (!appendPart(place->shown, part)) {
        leave(from);
        return false;
      }
      continue;
    }
    system().close(found.handle);
    recordError(ENOTDIR);
    leave(from);
    return false;
  }
}

}  // namespace

Handle openShared(Handle dir, const char* name, unsigned flags, Sharing sharing, FileStatus* status) {
  // A planted symbolic link is never followed into a file we create.
  if ((flags & kOpenExclusive) != 0) flags |= kOpenCreate;
  const int fd = retryInterrupted([&] { return system().open(dir, name, flags, sharing); });
  if (fd < 0) {
    failed();
    return kNoHandle;
  }
  FileStatus info;
  if (system().fstat(fd, &info) != 0) {
    recordError(errno);
  } else if (info.type == FileType::kDirectory) {
    recordError(EISDIR);
  } else if (info.type != FileType::kRegular) {
    recordNotRegularFile();
  } else {
    if (status != nullptr) *status = info;
    return fd;
  }
  // A file this call created is ours to remove: nothing is left behind.
  // Closed first, since Windows cannot delete a file that is open.
  KeepError keep;
  system().close(fd);
  if ((flags & kOpenExclusive) != 0) system().unlink(dir, name);
  return kNoHandle;
}

int closeHandle(Handle handle) {
  if (system().close(handle) == 0) return 0;
  failed();
  return -1;
}

std::int32_t lengthOf(const FileStatus& status) {
  if (status.size > INT32_MAX) {
    recordError(EFBIG);
    return -1;
  }
  return static_cast<std::int32_t>(status.size);
}

bool statusOf(Handle handle, FileStatus* status) { return system().fstat(handle, status) == 0 || failed(); }

bool statusOf(Handle dir, const char* name, FileStatus* status, bool followLinks) {
  return (followLinks ? system().stat(dir, name, status) : system().lstat(dir, name, status)) == 0 || failed();
}

long readHandle(Handle handle, void* data, std::size_t size) {
  const long got = retryInterrupted([&] { return system().read(handle, data, size); });
  if (got < 0) failed();
  return got;
}

bool writeHandle(Handle handle, const void* data, std::size_t size) {
  int error = 0;
  if (writeAll(handle, data, size, &error) == size) return true;
  recordError(error);
  return false;
}

std::size_t writeAll(Handle handle, const void* data, std::size_t size, int* error) {
  const char* next = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    const long put = retryInterrupted([&] { return system().write(handle, next + written, size - written); });
    // A pipe or terminal left non-blocking (by an event loop or a log
    // collector that shares it) is full for now: it is waited for, as a
    // blocking one would make the write wait. Only a descriptor that will
    // never take the bytes drops them.
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && system().waitWritable(handle)) continue;
    if (put <= 0) {
      // A write that puts nothing and names no error is a full disk.
      *error = put < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<std::size_t>(put);
  }
  return written;
}

bool syncHandle(Handle handle) {
  const int synced = retryInterrupted([&] { return system().sync(handle); });
  return synced == 0 || host::nothingToSync(errno) || failed();
}

void watchMappedWrites(Handle handle) {
  const KeepError keep;
  system().writeBack(handle);
}

bool copyName(char* to, const char* from) {
  const std::size_t length = std::strlen(from);
  if (length >= kNameSize) {
    recordNameTooLong();
    return false;
  }
  std::memcpy(to, from, length + 1);
  return true;
}

bool isSeparator(char c) { return c != '\0' && std::strchr(kPathSeparators, c) != nullptr; }

const char* fileNamePart(const char* name) {
  const char* part = name;
  for (const char* c = name; *c != '\0'; ++c) {
    if (isSeparator(*c)) part = c + 1;
  }
  return part;
}

bool locate(const char* name, Place* place, char* refused) {
  refused[0] = '\0';
  place->shown[0] = '\0';
#ifdef _WIN32
  // A name in Windows' device namespace ("\\.\NUL") has no directory to
  // walk through: the open finds what it is.
  if (std::strncmp(name, "\\\\.\\", 4) == 0 || std::strncmp(name, "\\\\?\\", 4) == 0) {
    place->dir = ownDirectory(kHere);
    return copyName(place->name, name) && place->dir != kNoHandle;
  }
#endif
  Walk walk;
  walk.refused = refused;
  Found file;
  if (resolve(walk, kHere, name, place, &file)) {
    if (file.handle != kNoHandle) system().close(file.handle);
    if (othersMayWriteIn(walk, place->dir)) return true;
    system().close(place->dir);
  }
  place->dir = kNoHandle;
  return false;
}

Handle createTempFile(Handle dir, char* name, FileStatus* status) {
  if (name[0] == '\0' && !nextTempName(dir, name)) return kNoHandle;
  for (;;) {
    const Handle handle = openShared(dir, name, kOpenReadWrite | kOpenExclusive, Sharing::kDenyAll, status);
    // A name that was taken since it was picked is passed over.
    if (handle != kNoHandle || savedError().systemError != EEXIST) return handle;
    if (!nextTempName(dir, name)) return kNoHandle;
  }
}

bool standsFor(Handle dir, const char* name, const FileStatus& file) {
  FileStatus now;
  return system().lstat(dir, name, &now) == 0 && now.type == FileType::kRegular && sameFile(now, file);
}

void deleteIfOurs(Handle dir, const char* name, const FileStatus& file) {
  const KeepError keep;
  if (standsFor(dir, name, file)) system().unlink(dir, name);
}

NameChange linkFile(Handle fromDir, const char* from, Handle toDir, const char* to) {
  return outcomeOf(system().link(fromDir, from, toDir, to), host::noHardLinksHere);
}

NameChange linkUnderNewName(Handle fromDir, const char* from, Handle toDir, char* name) {
  return underNewName(toDir, name, [&](const char* to) { return linkFile(fromDir, from, toDir, to); });
}

NameChange linkOpenFile(Handle handle, Handle dir, const char* to) {
  // No way to name an open file (no /proc) is as good as no hard links.
  return outcomeOf(system().linkOpenFile(handle, dir, to),
                   [](int error) { return error == ENOENT || host::noHardLinksHere(error); });
}

NameChange linkOpenFileUnderNewName(Handle handle, Handle dir, char* name) {
  return underNewName(dir, name, [&](const char* to) { return linkOpenFile(handle, dir, to); });
}

NameChange exchangeFiles(Handle dir, const char* first, const char* second) {
  return outcomeOf(system().exchange(dir, first, second), host::renameFlagUnsupported);
}

NameChange replaceFile(Handle dir, const char* from, const char* to) {
  return system().rename(dir, from, dir, to, true) == 0 ? NameChange::kDone : nameChangeFailed();
}

NameChange renameFile(Handle dir, const char* from, const char* to) {
  if (system().rename(dir, from, dir, to, false) == 0) return NameChange::kDone;
  if (!host::renameFlagUnsupported(errno)) return nameChangeFailed();
  // The filesystem cannot rename without replacing; a new name and the
  // removal of the old one give the same result where links exist.
  if (system().link(dir, from, dir, to) == 0) {
    if (system().unlink(dir, from) == 0) return NameChange::kDone;
    const NameChange outcome = nameChangeFailed();
    KeepError keep;
    system().unlink(dir, to);
    return outcome;
  }
  if (!host::noHardLinksHere(errno)) return nameChangeFailed();
  // Neither (FAT): look first, then rename; the best this filesystem allows.
  if (nameTaken(dir, to)) {
    recordError(EEXIST);
    return NameChange::kFailed;
  }
  return replaceFile(dir, from, to);
}

NameChange renameUnderNewName(Handle dir, const char* from, char* name) {
  return underNewName(dir, name, [&](const char* to) { return renameFile(dir, from, to); });
}

bool mayReplace(Handle dir, const FileStatus& target) {
  constexpr unsigned kSticky = 01000;
  // In an append-only or immutable directory a backup link could be made
  // but neither renamed over nor removed again.
  if (system().entriesFixed(dir) == 1) {
    recordError(EPERM);
    return false;
  }
  // What cannot be looked at is left to the rename to report.
  FileStatus directory;
  if (system().fstat(dir, &directory) != 0) return true;
  if ((directory.permissions & kSticky) == 0) return true;
  const unsigned user = system().effectiveUser();
  if (user == 0 || user == target.owner || user == directory.owner) return true;
  recordError(EPERM);
  return false;
}

bool mayWriteIn(Handle dir) {
  // What cannot be known is left to the steps that write there.
  if (system().filesystemWritable(dir) != 0 && errno == EROFS) return failed();
  return system().mayWrite(dir, ".") == 0 || failed();
}

bool mayWriteFile(Handle dir, const char* name) { return system().mayWrite(dir, name) == 0; }

bool sameFile(const FileStatus& first, const FileStatus& second) {
  return first.device == second.device && first.identity == second.identity;
}

OwnerCopy copyOwner(Handle from, Handle to) {
  FileStatus source;
  if (!statusOf(from, &source)) return OwnerCopy::kFailed;
  return copyOwner(source, to);
}

OwnerCopy copyOwner(const FileStatus& source, Handle to) {
  if (system().fchown(to, source.owner, source.group) == 0) return OwnerCopy::kKept;
  // A file that is not ours to give away may still get a group of ours.
  FileStatus copy;
  if (!notPermittedOrSupported(errno) ||
      (system().fchown(to, kUnchanged, source.group) != 0 && !notPermittedOrSupported(errno)) || !statusOf(to, &copy)) {
    failed();
    return OwnerCopy::kFailed;
  }
  if (copy.owner == source.owner) return OwnerCopy::kKept;
  recordError(EPERM);
  return OwnerCopy::kNotKept;
}

bool copyPermissions(Handle from, Handle to) {
  return system().copyPermissions(from, to) == 0 || notPermittedOrSupported(errno) || failed();
}

bool copyAttributes(Handle from, Handle to) {
  return system().copyAttributes(from, to) == 0 || notPermittedOrSupported(errno) || failed();
}

bool copyData(Handle from, Handle to) {
  constexpr std::size_t kCopyBlock = 65536;
  void* block = system().allocate(kCopyBlock);
  if (block == nullptr) {
    recordError(ENOMEM);
    return false;
  }
  bool copied = true;
  for (std::int64_t at = 0;;) {
    const long got = retryInterrupted([&] { return system().readAt(from, block, kCopyBlock, at); });
    if (got <= 0) {
      copied = got == 0 || failed();
      break;
    }
    if (!writeHandle(to, block, static_cast<std::size_t>(got))) {
      copied = false;
      break;
    }
    at += got;
  }
  system().release(block);
  return copied;
}

bool sameData(Handle first, Handle second) {
  FileStatus a;
  FileStatus b;
  const KeepError keep;
  if (system().fstat(first, &a) != 0 || system().fstat(second, &b) != 0 || a.size != b.size) return false;
  constexpr std::size_t kCompareBlock = 65536;
  char* blocks = static_cast<char*>(system().allocate(2 * kCompareBlock));
  if (blocks == nullptr) return false;
  bool same = true;
  for (std::int64_t at = 0; same && at < a.size;) {
    const long got = retryInterrupted([&] { return system().readAt(first, blocks, kCompareBlock, at); });
    same = got > 0 && readWhole(second, blocks + kCompareBlock, static_cast<std::size_t>(got), at) &&
           std::memcmp(blocks, blocks + kCompareBlock, static_cast<std::size_t>(got)) == 0;
    at += got;
  }
  system().release(blocks);
  return same;
}

void resetTempNames() { tempNumber = 0; }

}  // namespace veskor::platform
