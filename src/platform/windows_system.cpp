// The real System on Windows: Win32 calls, nothing more. Descriptors are
// indexes into a table of handles, 0 to 2 being the standard ones, and
// Win32 errors are turned into the errno values the layer above expects.
// Sharing is native here, the share mode given to CreateFile, and a
// refusal by another program is a sharing violation, as under DOS. But
// Windows cannot replace a file that any program has open: the listing is
// held against every other reader and writer for as long as it is open,
// so that its last move can be made (WindowsSystem::open).
//
//   errors                 errnoFromWindowsError, errnoFromDeniedOpen
//   descriptors and paths  OpenFile, keep, pathIn: a name in a directory
//                          held open is its path joined to the directory's
//   looking at files       describe, openToLookAt, finalPath
//   keys                   keystrokeBytes, takeConsoleKeys
//   Ctrl-C                 consoleEvent
//   WindowsSystem          the calls, in the order of System
//   host                   what Windows' failures mean
#include <windows.h>

// After windows.h, which it needs.
#include <aclapi.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"
#include "platform/windows_system.h"

namespace veskor::platform {

int errnoFromWindowsError(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    // Another program's hold on the file: error number 5, and busy, so
    // the open is waited for until the holder lets go.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    // A lack of rights: error number 5 too, but reported at once. An open
    // refused as access denied is looked at more closely (errnoFromDeniedOpen).
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_ACCESS:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return EOPNOTSUPP;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    default:
      return EIO;
  }
}

// Windows says "access denied" for a lack of rights (to read, to write, to
// rename or remove), for a directory and for a read-only file opened for
// writing: no wait cures any of them. To tell them from a refusal that a
// hold explains, the same access is asked again, sharing everything and
// never creating. Denied again, or the file is missing (so its directory
// refused the creation): the rights refuse it. Granted, or a sharing or
// lock violation: only another program's hold (or one that ended
// meanwhile) can have refused the first open, and that is waited for.
int errnoFromDeniedOpen(const char* path, unsigned long access) {
  const DWORD found = GetFileAttributesA(path);
  if (found != INVALID_FILE_ATTRIBUTES) {
    if ((found & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
    if ((found & FILE_ATTRIBUTE_READONLY) != 0 && (access & GENERIC_WRITE) != 0) return EACCES;
  }
  HANDLE probe = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    return EBUSY;
  }
  const DWORD error = GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? EBUSY : EACCES;
}

namespace {

// Sets errno from the last Win32 error and answers failure.
int failed() {
  errno = errnoFromWindowsError(GetLastError());
  return -1;
}

struct OpenFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool directory = false;
  // The name it was opened by: Win32 looks names up by path only, so a
  // name in a directory held open is its path joined to the directory's.
  std::string path;
};

// Open files by descriptor; 0 to 2 stay empty and mean the standard handles.
std::vector<OpenFile> files(3);

// The entry of a file this System opened, or null.
OpenFile* entryOf(int fd) {
  if (fd < 3 || static_cast<std::size_t>(fd) >= files.size()) return nullptr;
  OpenFile& entry = files[static_cast<std::size_t>(fd)];
  return entry.handle != INVALID_HANDLE_VALUE ? &entry : nullptr;
}

HANDLE handleOf(int fd) {
  switch (fd) {
    case kStandardInput:
      return GetStdHandle(STD_INPUT_HANDLE);
    case kStandardOutput:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case kStandardError:
      return GetStdHandle(STD_ERROR_HANDLE);
    default: {
      const OpenFile* entry = entryOf(fd);
      return entry != nullptr ? entry->handle : INVALID_HANDLE_VALUE;
    }
  }
}

int keep(HANDLE handle, bool directory, const std::string& path) {
  // The lowest free descriptor, as on POSIX.
  for (std::size_t fd = 3; fd < files.size(); ++fd) {
    if (files[fd].handle == INVALID_HANDLE_VALUE) {
      files[fd] = {handle, directory, path};
      return static_cast<int>(fd);
    }
  }
  files.push_back({handle, directory, path});
  return static_cast<int>(files.size() - 1);
}

bool isRooted(const char* path) { return path[0] == '\\' || path[0] == '/' || (path[0] != '\0' && path[1] == ':'); }

// The path of a name looked up in the directory dir.
std::string pathIn(int dir, const char* path) {
  const OpenFile* entry = entryOf(dir);
  if (dir == kCurrentDirectory || entry == nullptr || isRooted(path)) return path;
  std::string joined = entry->path;
  if (!joined.empty() && joined.back() != '\\' && joined.back() != '/' && joined.back() != ':') joined += '\\';
  return joined + path;
}

bool isConsole(HANDLE handle) {
  DWORD mode;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

FileType typeOf(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FileType::kSymbolicLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::kDirectory;
  return GetFileType(handle) == FILE_TYPE_DISK ? FileType::kRegular : FileType::kOther;
}

int describe(HANDLE handle, FileStatus* info) {
  BY_HANDLE_FILE_INFORMATION found;
  if (GetFileInformationByHandle(handle, &found) == 0) {
    // Pipes and devices have no such record; they are simply not files.
    if (GetFileType(handle) == FILE_TYPE_DISK) return failed();
    *info = FileStatus{};
    return 0;
  }
  info->type = typeOf(handle, found.dwFileAttributes);
  info->device = found.dwVolumeSerialNumber;
  info->identity = (static_cast<std::uint64_t>(found.nFileIndexHigh) << 32) | found.nFileIndexLow;
  info->size = static_cast<std::int64_t>((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
  info->permissions = (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  info->owner = 0;
  info->group = 0;
  info->links = found.nNumberOfLinks;
  info->modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                                             found.ftLastWriteTime.dwLowDateTime);
  // Windows keeps no time of the last change of the entry itself.
  info->changed = 0;
  return 0;
}

// Opens a name only to look at it, not for reading or writing, so that a
// file that another program holds can still be looked at; a directory too.
HANDLE openToLookAt(const char* path, bool followLinks) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

int describePath(const char* path, FileStatus* info, bool followLinks) {
  HANDLE handle = openToLookAt(path, followLinks);
  if (handle == INVALID_HANDLE_VALUE) return failed();
  const int result = describe(handle, info);
  CloseHandle(handle);
  return result;
}

// The absolute name of what path finally stands for, links followed, into
// a buffer of size bytes.
bool finalPath(const char* path, char* resolved, std::size_t size) {
  HANDLE handle = openToLookAt(path, true);
  if (handle == INVALID_HANDLE_VALUE) {
    failed();
    return false;
  }
  char found[MAX_PATH + 8];
  const DWORD length = GetFinalPathNameByHandleA(handle, found, sizeof found, FILE_NAME_NORMALIZED);
  CloseHandle(handle);
  if (length == 0 || length >= sizeof found) {
    errno = length == 0 ? EIO : ENAMETOOLONG;
    return false;
  }
  // "\\?\C:\..." is the long form of "C:\...", "\\?\UNC\server\..." of
  // "\\server\...".
  const char* name = found;
  const std::string_view view(found, length);
  if (view.rfind("\\\\?\\UNC\\", 0) == 0) {
    name = found + 6;
    found[6] = '\\';
  } else if (view.rfind("\\\\?\\", 0) == 0) {
    name = found + 4;
  }
  if (std::strlen(name) >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::strcpy(resolved, name);
  return true;
}

// Keystrokes from the console as the bytes a DOS program read: the
// character code, or 0 and then the scan code for a key without one.
std::deque<unsigned char> keyBytes;

bool isModifier(unsigned key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string keystrokeBytes(bool down, unsigned virtualKey, unsigned scanCode, char character, unsigned repeat) {
  std::string bytes;
  if (!down || isModifier(virtualKey)) return bytes;
  for (unsigned n = 0; n < (repeat == 0 ? 1 : repeat); ++n) {
    bytes += character;
    if (character == '\0') bytes += static_cast<char>(scanCode);
  }
  return bytes;
}

namespace {

// Moves the console's waiting events into keyBytes, dropping everything
// that is not a key going down. True when a key is there.
bool takeConsoleKeys(HANDLE input) {
  DWORD waiting = 0;
  while (keyBytes.empty() && GetNumberOfConsoleInputEvents(input, &waiting) != 0 && waiting > 0) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (ReadConsoleInputA(input, &record, 1, &got) == 0 || got == 0) break;
    if (record.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    for (char byte : keystrokeBytes(key.bKeyDown != 0, key.wVirtualKeyCode, key.wVirtualScanCode, key.uChar.AsciiChar,
                                    key.wRepeatCount)) {
      keyBytes.push_back(static_cast<unsigned char>(byte));
    }
  }
  return !keyBytes.empty();
}

// The temporary file that Ctrl-C removes, and whether the names are being
// changed, when Ctrl-C waits until they are.
std::mutex doomedLock;
std::string doomedPath;
FileStatus doomedFile;
std::atomic<bool> signalsHeld{false};

// Runs on a thread of its own, which Windows starts for the event.
BOOL WINAPI consoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  while (signalsHeld) Sleep(10);
  const std::lock_guard<std::mutex> lock(doomedLock);
  FileStatus now;
  if (!doomedPath.empty() && describePath(doomedPath.c_str(), &now, false) == 0 &&
      now.identity == doomedFile.identity && now.device == doomedFile.device) {
    DeleteFileA(doomedPath.c_str());
  }
  doomedPath.clear();
  // Not handled here: the default handler ends the process.
  return FALSE;
}

class WindowsSystem final : public System {
 public:
  int open(int dir, const char* name, unsigned flags, Sharing sharing) override {
    const std::string full = pathIn(dir, name);
    const char* path = full.c_str();
    if ((flags & (kOpenDirectory | kOpenLook)) != 0) {
      // A directory held to look names up in may not be renamed or
      // removed meanwhile: no FILE_SHARE_DELETE for it.
      const bool look = (flags & kOpenLook) != 0;
      DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      if (look) share |= FILE_SHARE_DELETE;
      DWORD attributes = FILE_FLAG_BACKUP_SEMANTICS;
      if ((flags & kOpenNoFollow) != 0) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
      HANDLE handle = CreateFileA(path, look ? FILE_READ_ATTRIBUTES : GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                  attributes, nullptr);
      if (handle == INVALID_HANDLE_VALUE) return failed();
      BY_HANDLE_FILE_INFORMATION found;
      const bool directory =
          GetFileInformationByHandle(handle, &found) != 0 && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if ((flags & kOpenDirectory) != 0 && !directory && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        CloseHandle(handle);
        errno = ENOTDIR;
        return -1;
      }
      return keep(handle, directory, full);
    }
    DWORD access = GENERIC_READ;
    if ((flags & kOpenWrite) != 0) access = GENERIC_WRITE;
    // The temporary file: its rights are set from the listing's, and it is
    // renamed while it is open.
    if ((flags & kOpenReadWrite) != 0) access = GENERIC_READ | GENERIC_WRITE | WRITE_DAC | DELETE;
    // Deny none is how the listing is opened, and DOS let others go on
    // reading and writing it. But Windows cannot replace a file that
    // another program has open, with any sharing, nor rename or remove a
    // name of one whose holder does not share deletion: a reader that came
    // between the first name change and the last would cost the earlier
    // backup. So the listing shares nothing but the change of its names:
    // a program that has it open for reading or writing makes this open a
    // sharing violation, busy and waited for, before any name changes, and
    // one that comes later is refused until the listing is closed, just
    // before its last move. It is opened with the right to change its
    // names (DELETE), so that a listing this user may not rename is
    // refused now, not after its conversion. Deny all is the same hold,
    // without that right. Names of either may still be changed while it
    // is open (FILE_SHARE_DELETE): the replacement renames them, the
    // listing's backup is a second name of it, and what another program
    // moves away the replacement finds changed.
    if (sharing == Sharing::kDenyNone) access |= DELETE;
    const DWORD share = FILE_SHARE_DELETE;
    DWORD disposition = OPEN_EXISTING;
    if ((flags & kOpenCreate) != 0) {
      if ((flags & kOpenExclusive) != 0) {
        disposition = CREATE_NEW;
      } else {
        disposition = (flags & kOpenTruncate) != 0 ? CREATE_ALWAYS : OPEN_ALWAYS;
      }
    } else if ((flags & kOpenTruncate) != 0) {
      disposition = TRUNCATE_EXISTING;
    }
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if ((flags & (kOpenNoFollow | kOpenExclusive)) != 0) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = CreateFileA(path, access, share, nullptr, disposition, attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      errno = error == ERROR_ACCESS_DENIED ? errnoFromDeniedOpen(path, access) : errnoFromWindowsError(error);
      return -1;
    }
    // Nor can a read-only file be replaced or a name of it removed: such a
    // listing is refused at once, as one this user may not write.
    BY_HANDLE_FILE_INFORMATION found;
    if (sharing == Sharing::kDenyNone && GetFileInformationByHandle(handle, &found) != 0 &&
        (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      CloseHandle(handle);
      errno = EACCES;
      return -1;
    }
    return keep(handle, false, full);
  }

  long read(int fd, void* data, std::size_t size) override {
    HANDLE handle = handleOf(fd);
    if (fd == kStandardInput && isConsole(handle)) {
      while (!takeConsoleKeys(handle)) WaitForSingleObject(handle, INFINITE);
      std::size_t given = 0;
      auto* bytes = static_cast<unsigned char*>(data);
      while (given < size && !keyBytes.empty()) {
        bytes[given++] = keyBytes.front();
        keyBytes.pop_front();
      }
      return static_cast<long>(given);
    }
    DWORD got = 0;
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (ReadFile(handle, data, wanted, &got, nullptr) == 0) {
      // The writer of a pipe went away: the end of the input.
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
      errno = errnoFromWindowsError(error);
      return -1;
    }
    return static_cast<long>(got);
  }

  long readAt(int fd, void* data, std::size_t size, std::int64_t offset) override {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (ReadFile(handleOf(fd), data, wanted, &got, &at) == 0) {
      if (GetLastError() == ERROR_HANDLE_EOF) return 0;
      return failed();
    }
    return static_cast<long>(got);
  }

  long write(int fd, const void* data, std::size_t size) override {
    DWORD put = 0;
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (WriteFile(handleOf(fd), data, wanted, &put, nullptr) == 0) return failed();
    return static_cast<long>(put);
  }
  // WriteFile on a handle of this program's waits until the bytes are
  // taken; no write answers EAGAIN.
  bool waitWritable(int) override { return false; }

  int sync(int fd) override {
    const OpenFile* entry = entryOf(fd);
    // Windows keeps a directory's entries itself; renames are made with
    // MOVEFILE_WRITE_THROUGH instead. Nothing to sync here.
    if (entry != nullptr && entry->directory) return 0;
    return FlushFileBuffers(handleOf(fd)) != 0 ? 0 : failed();
  }

  int close(int fd) override {
    OpenFile* entry = entryOf(fd);
    if (entry == nullptr) {
      errno = EBADF;
      return -1;
    }
    HANDLE handle = entry->handle;
    *entry = {};
    return CloseHandle(handle) != 0 ? 0 : failed();
  }

  int fstat(int fd, FileStatus* info) override {
    HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
      errno = EBADF;
      return -1;
    }
    return describe(handle, info);
  }
  int lstat(int dir, const char* path, FileStatus* info) override {
    return describePath(pathIn(dir, path).c_str(), info, false);
  }
  int stat(int dir, const char* path, FileStatus* info) override {
    return describePath(pathIn(dir, path).c_str(), info, true);
  }
  // A link's target is named by where it finally leads: its final path.
  long readLink(int fd, char* target, std::size_t size) override {
    const OpenFile* entry = entryOf(fd);
    if (entry == nullptr) {
      errno = EBADF;
      return -1;
    }
    if (!finalPath(entry->path.c_str(), target, size)) return -1;
    return static_cast<long>(std::strlen(target));
  }

  // Setting an owner needs privileges that a board's operator seldom has;
  // the new file's owner is the user who runs veskor.
  int fchown(int, unsigned, unsigned) override { return 0; }
  // The access list of the listing, through its handle, onto the new file,
  // as it is: its own entries and those it inherited, and whether it takes
  // inherited ones at all.
  int copyPermissions(int fromFd, int toFd) override {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(handleOf(fromFd), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor);
    if (error == ERROR_SUCCESS) {
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      GetSecurityDescriptorControl(descriptor, &control, &revision);
      const SECURITY_INFORMATION which =
          DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
      error = SetSecurityInfo(handleOf(toFd), SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
      LocalFree(descriptor);
    }
    if (error == ERROR_SUCCESS) return 0;
    errno = errnoFromWindowsError(error);
    return -1;
  }
  int copyAttributes(int, int) override { return 0; }

  unsigned effectiveUser() override { return 0; }
  // Every file is the one user's.
  int mayWriteAs(int, unsigned) override { return 0; }
  // A file may be written, a directory get new names, where an open that
  // asks for just that is granted; one that another program's hold refuses
  // says nothing against it.
  int mayWrite(int dir, const char* path) override {
    const std::string full = pathIn(dir, path);
    const DWORD found = GetFileAttributesA(full.c_str());
    if (found == INVALID_FILE_ATTRIBUTES) return failed();
    const bool directory = (found & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // For a directory, FILE_WRITE_DATA is the right to add a file to it.
    HANDLE probe =
        CreateFileA(full.c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      CloseHandle(probe);
      return 0;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return 0;
    errno = errnoFromWindowsError(error);
    return -1;
  }
  int unlink(int dir, const char* path) override { return DeleteFileA(pathIn(dir, path).c_str()) != 0 ? 0 : failed(); }
  int link(int fromDir, const char* from, int toDir, const char* to) override {
    return CreateHardLinkA(pathIn(toDir, to).c_str(), pathIn(fromDir, from).c_str(), nullptr) != 0 ? 0 : failed();
  }
  // Windows cannot give an open file a second name, but it can move the
  // file by its handle, whatever became of the name it was opened by.
  int linkOpenFile(int fd, int toDir, const char* to) override {
    const std::string target = pathIn(toDir, to);
    const int wide = MultiByteToWideChar(CP_ACP, 0, target.c_str(), -1, nullptr, 0);
    if (wide <= 0) return failed();
    std::vector<char> info(sizeof(FILE_RENAME_INFO) + static_cast<std::size_t>(wide) * sizeof(WCHAR));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(info.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>((wide - 1) * sizeof(WCHAR));
    MultiByteToWideChar(CP_ACP, 0, target.c_str(), -1, rename->FileName, wide);
    if (SetFileInformationByHandle(handleOf(fd), FileRenameInfo, rename, static_cast<DWORD>(info.size())) == 0) {
      return failed();
    }
    OpenFile* entry = entryOf(fd);
    if (entry != nullptr) entry->path = target;
    return 0;
  }
  int rename(int fromDir, const char* from, int toDir, const char* to, bool replace) override {
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (replace) flags |= MOVEFILE_REPLACE_EXISTING;
    return MoveFileExA(pathIn(fromDir, from).c_str(), pathIn(toDir, to).c_str(), flags) != 0 ? 0 : failed();
  }
  // A Windows directory has no such attribute.
  int entriesFixed(int) override { return 0; }
  // Win32 has no call that swaps two names in one step.
  int exchange(int, const char*, const char*) override {
    errno = ENOSYS;
    return -1;
  }
  int filesystemWritable(int fd) override {
    const OpenFile* entry = entryOf(fd);
    if (entry == nullptr) {
      errno = EBADF;
      return -1;
    }
    char root[MAX_PATH + 1];
    DWORD flags = 0;
    if (GetVolumePathNameA(entry->path.c_str(), root, sizeof root) == 0 ||
        GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) == 0) {
      return failed();
    }
    if ((flags & FILE_READ_ONLY_VOLUME) == 0) return 0;
    errno = EROFS;
    return -1;
  }
  // Windows' cache manager writes a file's dirty pages behind on its own
  // within a second or two, and has no call that starts the writeback of
  // a range without waiting for it (FlushFileBuffers waits for all of it):
  // nothing to do.
  int startWriteback(int, std::int64_t, std::int64_t) override { return 0; }
  int writeBack(int) override { return 0; }

  // No thread beside the pass: the temporary file is written on the
  // pass's own thread, block by block in lockstep with it, the way the
  // Linux build measures and tests its writes under a scripted System.
  int startThread(void (*)(void*), void*) override {
    errno = ENOSYS;
    return -1;
  }
  void joinThread() override {}
  bool threadPays(std::uint64_t) override { return false; }

  void* allocate(std::size_t size) override { return std::malloc(size); }
  void release(void* block) override { std::free(block); }
  unsigned long long availableMemory() override {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status) == 0) return 0;
    return status.ullAvailPhys;
  }

  void sleepMilliseconds(int milliseconds) override { Sleep(static_cast<DWORD>(milliseconds)); }
  long long monotonicMilliseconds() override { return static_cast<long long>(GetTickCount64()); }

  bool inputWaiting(int fd, int timeoutMilliseconds) override {
    HANDLE handle = handleOf(fd);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    const bool console = isConsole(handle);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMilliseconds);
    for (;;) {
      if (console) {
        if (takeConsoleKeys(handle)) return true;
      } else if (GetFileType(handle) == FILE_TYPE_PIPE) {
        DWORD available = 0;
        if (PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) == 0) {
          // A closed pipe reads as its end, which counts as waiting.
          return GetLastError() == ERROR_BROKEN_PIPE;
        }
        if (available > 0) return true;
      } else {
        // A file or a device is always ready: its next read has the bytes
        // or the end.
        return true;
      }
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return false;
      const DWORD left = static_cast<DWORD>(deadline - now);
      if (console) {
        WaitForSingleObject(handle, left);
      } else {
        Sleep(left < 5 ? left : 5);
      }
    }
  }

  bool isTerminal(int fd) override { return isConsole(handleOf(fd)); }
  // A console has no background jobs.
  bool inBackground(int) override { return false; }
  OutputKind outputKind(int fd) override { return isTerminal(fd) ? OutputKind::kTerminal : OutputKind::kOther; }
  bool keysAsSequences() override { return false; }

  // Keys are read as console events, which are never echoed nor held for
  // a line: there is no mode to change, and none to restore on any way out.
  void keyboardRaw(bool) override {}

  // Standard handles that are missing fail their writes, and a pipe whose
  // reader went away fails with an error: Windows raises no signal. Ctrl-C,
  // Ctrl-Break and a closed console window end the process as they end any
  // program, once the temporary file is removed (consoleEvent).
  void prepareStandardStreams() override { SetConsoleCtrlHandler(consoleEvent, TRUE); }
  void removeOnSignal(int dir, const char* name, const FileStatus* file) override {
    const std::lock_guard<std::mutex> lock(doomedLock);
    doomedPath = name != nullptr && file != nullptr ? pathIn(dir, name) : std::string();
    if (file != nullptr) doomedFile = *file;
  }
  void holdSignals(bool hold) override { signalsHeld = hold; }

  [[noreturn]] void exit(int status) override { ExitProcess(static_cast<UINT>(status & 0xFF)); }
};

}  // namespace

namespace host {

// The share modes of CreateFile are always there; FlushFileBuffers syncs
// every file it is given, and a directory is not synced at all (above).
bool noLocksHere(int) { return false; }
bool nothingToSync(int) { return false; }
// FAT answers CreateHardLink with ERROR_INVALID_FUNCTION or
// ERROR_NOT_SUPPORTED.
bool noHardLinksHere(int error) { return error == EOPNOTSUPP; }
// MoveFileEx without MOVEFILE_REPLACE_EXISTING never replaces, anywhere;
// an exchange of two names Win32 has not (ENOSYS).
bool renameFlagUnsupported(int error) { return error == ENOSYS; }
// A file that is open, ours included, cannot be replaced by a rename.
bool replacesOpenFiles() { return false; }

}  // namespace host

System& hostSystem() {
  static WindowsSystem real;
  return real;
}

}  // namespace veskor::platform
