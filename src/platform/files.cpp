// Files by handle and by name.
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

// Puts "DIR/TMPn.$$$" (or "TMPn.$$$" for an empty dir) into name.
bool formTempName(const char* dir, char* name) {
  const bool separated = dir[0] == '\0' || isSeparator(dir[std::strlen(dir) - 1]);
  const char separator[] = {separated ? '\0' : kPathSeparators[0], '\0'};
  const int length = std::snprintf(name, kNameSize, "%s%sTMP%u.$$$", dir, separator, ++tempNumber);
  return length > 0 && static_cast<std::size_t>(length) < kNameSize;
}

bool nameTaken(const char* name) {
  FileStatus info;
  return system().lstat(name, &info) == 0;
}

// The next unused temporary name inside dir; false when none is left.
bool nextTempName(const char* dir, char* name) {
  for (unsigned tries = 0; tries < kTempNameTries; ++tries) {
    if (!formTempName(dir, name)) {
      recordNameTooLong();
      return false;
    }
    if (!nameTaken(name)) return true;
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

}  // namespace

Handle openShared(const char* name, unsigned flags, Sharing sharing) {
  // A planted symbolic link is never followed into a file we create.
  if ((flags & kOpenExclusive) != 0) flags |= kOpenCreate;
  const int fd = retryInterrupted([&] { return system().open(name, flags, sharing); });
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
  } else if (fd > INT16_MAX) {
    recordError(EMFILE);
  } else {
    return static_cast<Handle>(fd);
  }
  // A file this call created is ours to remove: nothing is left behind.
  // Closed first, since Windows cannot delete a file that is open.
  KeepError keep;
  system().close(fd);
  if ((flags & kOpenExclusive) != 0) system().unlink(name);
  return kNoHandle;
}

int closeHandle(Handle handle) {
  if (system().close(handle) == 0) return 0;
  failed();
  return -1;
}

std::int32_t fileLength(Handle handle, FileStatus* status) {
  FileStatus info;
  if (!statusOf(handle, &info)) return -1;
  if (status != nullptr) *status = info;
  if (info.size > INT32_MAX) {
    recordError(EFBIG);
    return -1;
  }
  return static_cast<std::int32_t>(info.size);
}

bool statusOf(Handle handle, FileStatus* status) { return system().fstat(handle, status) == 0 || failed(); }

bool statusOf(const char* name, FileStatus* status, bool followLinks) {
  return (followLinks ? system().stat(name, status) : system().lstat(name, status)) == 0 || failed();
}

long readHandle(Handle handle, void* data, std::size_t size) {
  const long got = retryInterrupted([&] { return system().read(handle, data, size); });
  if (got < 0) failed();
  return got;
}

bool writeHandle(Handle handle, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const long put = retryInterrupted([&] { return system().write(handle, next, size); });
    if (put <= 0) {
      // A write that puts nothing and names no error is a full disk.
      recordError(put < 0 ? errno : ENOSPC);
      return false;
    }
    next += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool syncHandle(Handle handle) {
  const int synced = retryInterrupted([&] { return system().sync(handle); });
  return synced == 0 || host::nothingToSync(errno) || failed();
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

void directoryPart(const char* name, char* dir) {
  const char* part = fileNamePart(name);
  if (part == name) {
    std::strcpy(dir, ".");
    return;
  }
  std::size_t length = static_cast<std::size_t>(part - name);
  // The separator goes unless it is all there is of a root ("/", "C:\")
  // or names a drive ("C:").
  if (length > 1 && name[length - 1] != ':' && !isSeparator(name[length - 2])) --length;
  std::memcpy(dir, name, length);
  dir[length] = '\0';
}

bool uniqueTempName(char* name) { return nextTempName("", name); }

Handle createTempFile(const char* dir, char* name) {
  if (name[0] == '\0' && !nextTempName(dir, name)) return kNoHandle;
  for (;;) {
    const Handle handle = openShared(name, kOpenWrite | kOpenExclusive, Sharing::kDenyAll);
    // A name that was taken since it was picked is passed over.
    if (handle != kNoHandle || savedError().systemError != EEXIST) return handle;
    if (!nextTempName(dir, name)) return kNoHandle;
  }
}

bool deleteFile(const char* name) {
  // A name that is not there is not asked for: on a read-only filesystem
  // its delete would fail as if there were something to delete.
  FileStatus info;
  if (system().lstat(name, &info) != 0 && errno == ENOENT) return true;
  return system().unlink(name) == 0 || errno == ENOENT || failed();
}

NameChange linkFile(const char* from, const char* to) {
  return outcomeOf(system().link(from, to), host::noHardLinksHere);
}

NameChange exchangeFiles(const char* first, const char* second) {
  return outcomeOf(system().exchange(first, second), host::cannotExchangeHere);
}

NameChange replaceFile(const char* from, const char* to) {
  return system().rename(from, to, true) == 0 ? NameChange::kDone : nameChangeFailed();
}

NameChange renameFile(const char* from, const char* to) {
  if (system().rename(from, to, false) == 0) return NameChange::kDone;
  if (!host::cannotRenameWithoutReplacing(errno)) return nameChangeFailed();
  // The filesystem cannot rename without replacing; a new name and the
  // removal of the old one give the same result where links exist.
  if (system().link(from, to) == 0) {
    if (system().unlink(from) == 0) return NameChange::kDone;
    const NameChange outcome = nameChangeFailed();
    KeepError keep;
    system().unlink(to);
    return outcome;
  }
  if (!host::noHardLinksHere(errno)) return nameChangeFailed();
  // Neither (FAT): look first, then rename; the best this filesystem allows.
  if (nameTaken(to)) {
    recordError(EEXIST);
    return NameChange::kFailed;
  }
  return system().rename(from, to, true) == 0 ? NameChange::kDone : nameChangeFailed();
}

bool mayReplace(const char* target, const char* dir) {
  constexpr unsigned kSticky = 01000;
  FileStatus directory;
  FileStatus file;
  // In an append-only or immutable directory a backup link could be made
  // but neither renamed over nor removed again.
  if (system().entriesFixed(dir) == 1) {
    recordError(EPERM);
    return false;
  }
  // What cannot be looked at is left to the rename to report.
  if (system().stat(dir, &directory) != 0 || system().stat(target, &file) != 0) return true;
  if ((directory.permissions & kSticky) == 0) return true;
  const unsigned user = system().effectiveUser();
  if (user == 0 || user == file.owner || user == directory.owner) return true;
  recordError(EPERM);
  return false;
}

bool mayWriteIn(const char* dir) {
  // What cannot be known is left to the steps that write there.
  if (system().filesystemWritable(dir) == 0 || errno != EROFS) return true;
  recordError(errno);
  return false;
}

bool resolveLink(const char* name, char* resolved) {
  FileStatus info;
  if (system().lstat(name, &info) == 0 && info.type == FileType::kSymbolicLink) {
    return system().realPath(name, resolved) != nullptr || failed();
  }
  return copyName(resolved, name);
}

bool sameFile(const char* first, const char* second) {
  FileStatus a;
  FileStatus b;
  return system().stat(first, &a) == 0 && system().stat(second, &b) == 0 && sameFile(a, b);
}

bool sameFile(const FileStatus& first, const FileStatus& second) {
  return first.device == second.device && first.identity == second.identity;
}

bool onFilesystemOf(const char* file, const char* dir) {
  FileStatus a;
  FileStatus b;
  return system().stat(file, &a) == 0 && system().stat(dir, &b) == 0 && a.device == b.device && a.mount == b.mount;
}

void copyOwnership(Handle from, Handle to) {
  KeepError keep;
  FileStatus source;
  if (system().fstat(from, &source) != 0) return;
  // Owner first: a change of owner clears the set-id bits that the
  // permissions then put back, and the attributes that go with an owner.
  if (system().fchown(to, source.owner, source.group) != 0) {
    // A file that is not ours to give away may still get a group of ours.
    system().fchown(to, kUnchanged, source.group);
  }
  system().copyPermissions(from, to);
  // Where the group could not be kept, the group that the file has now
  // must not get the access that was the old group's.
  FileStatus copy;
  if (system().fstat(to, &copy) == 0 && copy.group != source.group && (copy.permissions & 070) != 0) {
    system().fchmod(to, copy.permissions & ~070U);
  }
  system().copyAttributes(from, to);
}

bool copyFileTo(const char* from, Handle to) {
  const Handle source = openShared(from, kOpenRead, Sharing::kDenyNone);
  if (source == kNoHandle) return false;
  constexpr std::size_t kCopyBlock = 65536;
  void* block = system().allocate(kCopyBlock);
  bool copied = block != nullptr;
  if (!copied) recordError(ENOMEM);
  while (copied) {
    const long got = readHandle(source, block, kCopyBlock);
    if (got <= 0) {
      copied = got == 0;
      break;
    }
    copied = writeHandle(to, block, static_cast<std::size_t>(got));
  }
  if (block != nullptr) system().release(block);
  closeHandle(source);
  return copied;
}

bool syncDirectory(const char* dir) {
  const int fd = retryInterrupted([&] { return system().open(dir, kOpenDirectory, Sharing::kDenyNone); });
  if (fd < 0) return failed();
  const bool synced = syncHandle(static_cast<Handle>(fd));
  system().close(fd);
  return synced;
}

void resetTempNames() { tempNumber = 0; }

}  // namespace veskor::platform
