// The DOS-like services over the System calls.
#include "platform/dos.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/system.h"
#include "platform/text_stream.h"

namespace veskor::platform {

namespace {

std::int16_t currentError = 0;
int currentSystemError = 0;

// The one table from errno values to the error numbers DOS would give.
struct ErrorMapping {
  int systemError;
  std::int16_t errorNumber;
};
constexpr ErrorMapping kErrorTable[] = {
    {ENOENT, kErrorNoFile},       {ENOTDIR, kErrorNoFile}, {EMFILE, kErrorTooManyFiles},
    {ENFILE, kErrorTooManyFiles}, {EACCES, kErrorRefused}, {EPERM, kErrorRefused},
    {ETXTBSY, kErrorRefused},     {EBUSY, kErrorRefused},  {EWOULDBLOCK, kErrorRefused},
};

// Each try of a temporary name takes the next number, through the whole run.
unsigned tempNumber = 0;
constexpr unsigned kTempNameTries = 65535;

// What readKey hands out next: the key code after a 0, or a byte that
// keyWaiting has already taken from standard input.
int pendingKeys[2];
int pendingCount = 0;
bool inputEnded = false;

bool interrupted(long result) { return result < 0 && errno == EINTR; }

int pushKey(int key) {
  pendingKeys[pendingCount++] = key;
  return key;
}

int popKey() {
  const int key = pendingKeys[0];
  pendingKeys[0] = pendingKeys[1];
  --pendingCount;
  return key;
}

// Reads one byte of standard input, or -1 at its end.
int readInputByte() {
  unsigned char byte;
  long got;
  do {
    got = system().read(kStandardInput, &byte, 1);
  } while (interrupted(got));
  return got == 1 ? byte : -1;
}

// A terminal sends an arrow or function key as ESC and more bytes at once:
// ESC [ parameters final-byte, ESC O letter, or ESC and one byte (Alt).
// Only an ESC that nothing follows within this time is the ESC key.
constexpr int kEscapeSequenceMilliseconds = 40;

void takeKeystroke() {
  const int first = readInputByte();
  if (first < 0) {
    inputEnded = true;
    return;
  }
  if (first != kKeyEscape || !system().keysAsSequences() ||
      !system().inputWaiting(kStandardInput, kEscapeSequenceMilliseconds)) {
    pushKey(first);
    return;
  }
  int code = readInputByte();
  if (code == '[' || code == 'O') {
    const bool csi = code == '[';
    do {
      if (!system().inputWaiting(kStandardInput, kEscapeSequenceMilliseconds)) break;
      code = readInputByte();
    } while (csi && code >= 0 && (code < 0x40 || code > 0x7E));
  }
  pushKey(0);
  pushKey(code < 0 ? 0 : code);
}

}  // namespace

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

std::int16_t errorNumber() { return currentError; }

void recordError(int systemError) {
  currentSystemError = systemError;
  currentError = kErrorOther;
  for (const ErrorMapping& mapping : kErrorTable) {
    if (mapping.systemError == systemError) currentError = mapping.errorNumber;
  }
}

ErrorState savedError() { return {currentError, currentSystemError}; }

void restoreError(ErrorState state) {
  currentError = state.number;
  currentSystemError = state.systemError;
}

const char* errorText() {
  switch (currentError) {
    case kErrorNoFile:
      return "No such file or directory";
    case kErrorTooManyFiles:
      return "Too many open files";
    case kErrorRefused:
      return "Permission denied";
    default:
      // Not every C library has a text for these (Windows' has not).
      if (currentSystemError == ENOTSUP || currentSystemError == EOPNOTSUPP) return "Operation not supported";
      return currentSystemError != 0 ? std::strerror(currentSystemError) : "Unknown error";
  }
}

void errorDescription(const char* prefix) {
  // The console may hold buffered text that belongs before this line.
  console().flush();
  errorStream().write(prefix, std::strlen(prefix));
  errorStream().write(": ", 2);
  const char* text = errorText();
  errorStream().write(text, std::strlen(text));
  errorStream().write("\n", 1);
}

Handle openShared(const char* name, Access access, Sharing sharing, Creation creation) {
  unsigned flags = access == Access::kReadOnly ? kOpenRead : kOpenWrite;
  if (creation != Creation::kNever) flags |= kOpenCreate;
  // A planted symbolic link is never followed into a file we create.
  if (creation == Creation::kExclusive) flags |= kOpenExclusive;
  int fd;
  do {
    fd = system().open(name, flags, sharing);
  } while (interrupted(fd));
  if (fd < 0) {
    recordError(errno);
    return kNoHandle;
  }
  int failure = 0;
  FileStatus info;
  if (system().fstat(fd, &info) != 0) {
    failure = errno;
  } else if (info.type == FileType::kDirectory) {
    failure = EISDIR;
  } else if (info.type != FileType::kRegular) {
    failure = ENOTSUP;
  } else if (fd > INT16_MAX) {
    failure = EMFILE;
  } else {
    int locked;
    do {
      locked = system().lock(fd, sharing);
    } while (interrupted(locked));
    // Some filesystems keep no locks; there the file is used unlocked.
    if (locked != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS) failure = errno;
  }
  if (failure != 0) {
    // A file this call created is ours to remove: nothing is left behind.
    // Closed first, since Windows cannot delete a file that is open.
    system().close(fd);
    if (creation == Creation::kExclusive) system().unlink(name);
    recordError(failure);
    return kNoHandle;
  }
  return static_cast<Handle>(fd);
}

int closeHandle(Handle handle) {
  if (system().close(handle) != 0) {
    recordError(errno);
    return -1;
  }
  return 0;
}

std::int32_t fileLength(Handle handle) {
  FileStatus info;
  if (system().fstat(handle, &info) != 0) {
    recordError(errno);
    return -1;
  }
  if (info.size > INT32_MAX) {
    recordError(EFBIG);
    return -1;
  }
  return static_cast<std::int32_t>(info.size);
}

long readHandle(Handle handle, void* data, std::size_t size) {
  long got;
  do {
    got = system().read(handle, data, size);
  } while (interrupted(got));
  if (got < 0) recordError(errno);
  return got;
}

bool writeHandle(Handle handle, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const long put = system().write(handle, next, size);
    if (interrupted(put)) continue;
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
  int synced;
  do {
    synced = system().sync(handle);
  } while (interrupted(synced));
  // A filesystem that cannot sync (a pipe-like or special one) has nothing
  // more to give; only real failures count.
  if (synced != 0 && errno != EINVAL && errno != EROFS) {
    recordError(errno);
    return false;
  }
  return true;
}

namespace {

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

}  // namespace

bool uniqueTempName(char* name) {
  for (unsigned tries = 0; tries < kTempNameTries; ++tries) {
    if (!formTempName("", name)) break;
    if (!nameTaken(name)) return true;
  }
  recordError(EEXIST);
  return false;
}

Handle createTempFileIn(const char* dir, char* name) {
  for (unsigned tries = 0; tries < kTempNameTries; ++tries) {
    if (!formTempName(dir, name)) {
      recordError(ENAMETOOLONG);
      return kNoHandle;
    }
    if (nameTaken(name)) continue;
    const Handle handle = openShared(name, Access::kWriteOnly, Sharing::kDenyAll, Creation::kExclusive);
    // A name that was taken between the look and the create is skipped too.
    if (handle != kNoHandle || currentSystemError != EEXIST) return handle;
  }
  recordError(EEXIST);
  return kNoHandle;
}

int deleteFile(const char* name) {
  if (system().unlink(name) != 0) {
    recordError(errno);
    return -1;
  }
  return 0;
}

int renameFile(const char* from, const char* to) {
  if (system().rename(from, to, false) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    recordError(errno);
    return -1;
  }
  // The filesystem cannot rename without replacing; a new name and the
  // removal of the old one give the same result where links exist.
  if (system().link(from, to) == 0) {
    if (system().unlink(from) == 0) return 0;
    const int failure = errno;
    system().unlink(to);
    recordError(failure);
    return -1;
  }
  if (errno != EPERM && errno != ENOTSUP) {
    recordError(errno);
    return -1;
  }
  // Neither (FAT): look first, then rename; the best this filesystem allows.
  if (nameTaken(to)) {
    recordError(EEXIST);
    return -1;
  }
  if (system().rename(from, to, true) != 0) {
    recordError(errno);
    return -1;
  }
  return 0;
}

int linkFile(const char* from, const char* to) {
  if (system().link(from, to) != 0) {
    recordError(errno);
    return -1;
  }
  return 0;
}

int replaceFile(const char* from, const char* to) {
  if (system().rename(from, to, true) != 0) {
    recordError(errno);
    return -1;
  }
  return 0;
}

bool resolveLink(const char* name, char* resolved) {
  FileStatus info;
  if (system().lstat(name, &info) == 0 && info.type == FileType::kSymbolicLink) {
    if (system().realPath(name, resolved) != nullptr) return true;
    recordError(errno);
    return false;
  }
  const std::size_t length = std::strlen(name);
  if (length >= kNameSize) {
    recordError(ENAMETOOLONG);
    return false;
  }
  std::memcpy(resolved, name, length + 1);
  return true;
}

bool sameFile(const char* first, const char* second) {
  FileStatus a;
  FileStatus b;
  return system().stat(first, &a) == 0 && system().stat(second, &b) == 0 && a.device == b.device &&
         a.identity == b.identity;
}

bool onFilesystemOf(const char* file, const char* dir) {
  FileStatus a;
  FileStatus b;
  return system().stat(file, &a) == 0 && system().stat(dir, &b) == 0 && a.device == b.device;
}

void copyOwnership(const char* from, const char* to) {
  FileStatus info;
  if (system().stat(from, &info) != 0) return;
  const int fd = system().open(to, kOpenRead | kOpenNoFollow, Sharing::kDenyNone);
  if (fd < 0) return;
  // Owner first: a change of owner clears the set-id bits that the mode
  // then puts back.
  system().fchown(fd, info.owner, info.group);
  system().fchmod(fd, info.permissions);
  system().close(fd);
}

bool copyFileTo(const char* from, Handle to) {
  const Handle source = openShared(from, Access::kReadOnly, Sharing::kDenyNone, Creation::kNever);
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
  release(block);
  closeHandle(source);
  return copied && syncHandle(to);
}

bool syncDirectory(const char* dir) {
  int fd;
  do {
    fd = system().open(dir, kOpenDirectory, Sharing::kDenyNone);
  } while (interrupted(fd));
  if (fd < 0) {
    recordError(errno);
    return false;
  }
  const bool synced = syncHandle(static_cast<Handle>(fd));
  system().close(fd);
  return synced;
}

std::uint16_t freeMemory() {
  const unsigned long long available = std::min<unsigned long long>(system().availableMemory(), 65535);
  if (available < 544) return 0;
  return static_cast<std::uint16_t>((available - 544) & ~0xFULL);
}

void* allocate(std::size_t size) {
  if (size == 0 || size > 65530 || size > freeMemory()) return nullptr;
  return system().allocate(size);
}

void release(void* block) {
  if (block != nullptr) system().release(block);
}

void pauseSeconds(int seconds) {
  // Whoever follows the output in a file or a pipe sees the countdown as
  // it goes: nothing else happens while the program pauses.
  console().flush();
  system().sleepMilliseconds(seconds * 1000);
}

void keyboardForWaiting(bool on) {
  if (system().isTerminal(kStandardInput)) system().keyboardRaw(on);
}

bool keyWaiting() {
  if (pendingCount == 0 && !inputEnded && system().inputWaiting(kStandardInput, 0)) takeKeystroke();
  return pendingCount > 0;
}

int readKey() {
  while (pendingCount == 0) {
    takeKeystroke();
    if (inputEnded) return 0;
  }
  return popKey();
}

[[noreturn]] void exitProcess(int status) {
  console().flush();
  closeAllStreams();
  system().exit(status);
  std::abort();  // a System whose exit returns is broken
}

void resetRunState() {
  tempNumber = 0;
  pendingCount = 0;
  inputEnded = false;
  currentError = 0;
  currentSystemError = 0;
}

void prepareStandardStreams() { system().prepareStandardStreams(); }

}  // namespace veskor::platform
