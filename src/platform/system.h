// The raw operating-system calls that the rest of veskor rests on.
//
// Every system call the program makes goes through one System object, so
// that tests can put a scripted one in its place: fail the Nth call of an
// operation, make the one-second pause instant, type keys, pretend to have
// some amount of free memory. Calls answer the POSIX way: -1 (or null) and
// an errno value on failure, whatever the host system calls its errors.
// Retrying EINTR and looping partial writes is done once, by the layer
// above (dos.h), not here.
//
// There is one implementation for each host, chosen at build time:
// posix_system.cpp (Linux) and windows_system.cpp (Win32).
#pragma once

#include <cstddef>
#include <cstdint>

namespace veskor::platform {

// Descriptors 0, 1 and 2: the standard streams, on every host.
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// What may separate the parts of a file name; the first one is the one
// this program writes.
#ifdef _WIN32
inline constexpr char kPathSeparators[] = "\\/:";
#else
inline constexpr char kPathSeparators[] = "/";
#endif

// How an open is made: kOpenRead, or any of the others or-ed together.
enum OpenFlags : unsigned {
  kOpenRead = 0,
  kOpenWrite = 1U << 0,      // write only
  kOpenCreate = 1U << 1,     // create the file when it is missing
  kOpenExclusive = 1U << 2,  // with kOpenCreate: fail when the name is taken
                             // in any way, a dangling symbolic link included
  kOpenTruncate = 1U << 3,
  kOpenNoFollow = 1U << 4,   // a symbolic link is not followed
  kOpenDirectory = 1U << 5,  // a directory, read only, for sync()
};

// How others may use a file while we hold it. Windows settles this when
// the file is opened (the share mode); Linux when lock() takes a flock(2)
// lock, shared for kDenyNone (others read and write, only an exclusive
// holder is refused) or exclusive for kDenyAll.
enum class Sharing { kDenyNone, kDenyAll };

enum class FileType { kRegular, kDirectory, kSymbolicLink, kOther };

struct FileStatus {
  FileType type = FileType::kOther;
  std::uint64_t device = 0;    // the filesystem the file is on
  std::uint64_t identity = 0;  // the file within it (its inode)
  std::int64_t size = 0;
  unsigned permissions = 0;  // the twelve mode bits
  unsigned owner = 0;
  unsigned group = 0;
};

class System {
 public:
  virtual ~System() = default;

  // Files created by an open get permissions 0600.
  virtual int open(const char* path, unsigned flags, Sharing sharing) = 0;
  // Takes a non-blocking lock where sharing is not settled by open; where
  // it is, this only answers 0.
  virtual int lock(int fd, Sharing sharing) = 0;
  virtual long read(int fd, void* data, std::size_t size) = 0;
  virtual long write(int fd, const void* data, std::size_t size) = 0;
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int fstat(int fd, FileStatus* info) = 0;
  // lstat looks at a symbolic link itself, stat at what it points to.
  virtual int lstat(const char* path, FileStatus* info) = 0;
  virtual int stat(const char* path, FileStatus* info) = 0;
  virtual int fchmod(int fd, unsigned permissions) = 0;
  virtual int fchown(int fd, unsigned owner, unsigned group) = 0;
  virtual int unlink(const char* path) = 0;
  // A second name for a file (a hard link).
  virtual int link(const char* from, const char* to) = 0;
  // Renames in one step. With replace, a file that has the new name is
  // replaced; without, the rename fails with EEXIST instead, or with
  // EINVAL where the filesystem cannot promise that.
  virtual int rename(const char* from, const char* to, bool replace) = 0;
  // The absolute name without symbolic links, into a buffer of kNameSize
  // bytes (dos.h).
  virtual char* realPath(const char* path, char* resolved) = 0;

  virtual void* allocate(std::size_t size) = 0;
  virtual void release(void* block) = 0;
  // Bytes of memory the system could give this process now.
  virtual unsigned long long availableMemory() = 0;

  virtual void sleepMilliseconds(int milliseconds) = 0;
  // True when a byte can be read from fd within the timeout.
  virtual bool inputWaiting(int fd, int timeoutMilliseconds) = 0;
  virtual bool isTerminal(int fd) = 0;
  // True when keys reach standard input as a terminal sends them: an arrow
  // or function key as ESC and more bytes. Not so for a Windows console,
  // whose keys arrive whole.
  virtual bool keysAsSequences() = 0;
  // Puts a terminal on standard input into single-key mode without echo
  // (on = true) or back as it was (on = false).
  virtual void keyboardRaw(bool on) = 0;

  // Makes sure descriptors 0, 1 and 2 are open (on the null device if need
  // be), so that no file the program opens lands on one of them, and that
  // output to a reader that went away fails with EPIPE instead of ending
  // the process.
  virtual void prepareStandardStreams() = 0;

  [[noreturn]] virtual void exit(int status) = 0;
};

// The System in force: the host's unless a test has installed another.
System& system();
// Installs a System; null puts the host's back. Returns the one replaced.
System* installSystem(System* replacement);

// The real implementation over the host's system calls.
System& hostSystem();

}  // namespace veskor::platform
