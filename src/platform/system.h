// The raw operating-system calls that the rest of veskor rests on.
//
// Every system call the program makes goes through one System object, so
// that tests can put a scripted one in its place: fail the Nth call of an
// operation, make the one-second pause instant, type keys, pretend to have
// some amount of free memory. Calls answer the POSIX way: -1 (or null) and
// an errno value on failure, whatever the host system calls its errors.
// EINTR is retried through one helper (retryInterrupted, errors.h), and
// partial writes are looped in one function (writeHandle, files.h), both
// in the layer above; only the one-second pause takes up an interrupted
// sleep itself, for the time that was left.
//
// There is one implementation for each host, chosen at build time:
// posix_system.cpp (Linux) and windows_system.cpp (Win32). Each also says,
// in the host namespace below, what its failures mean where hosts differ.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

namespace veskor::platform {

// Size of every file-name buffer, terminator included: whatever name the
// system accepts fits, and a longer one is refused, never cut.
inline constexpr std::size_t kNameSize = PATH_MAX;
// The longest name that one directory entry may have, in bytes, on the
// filesystems of either host (NAME_MAX on Linux).
inline constexpr std::size_t kEntryNameMax = 255;

// For fchown: the owner or the group that stays as it is.
inline constexpr unsigned kUnchanged = ~0U;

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

// A directory that names are looked up in: an open handle on one, or
// kCurrentDirectory for the process's own current directory.
inline constexpr int kCurrentDirectory = -100;

// How an open is made: kOpenRead, or any of the others or-ed together.
enum OpenFlags : unsigned {
  kOpenRead = 0,
  kOpenWrite = 1U << 0,      // write only
  kOpenCreate = 1U << 1,     // create the file when it is missing
  kOpenExclusive = 1U << 2,  // with kOpenCreate: fail when the name is taken
                             // in any way, a dangling symbolic link included
  kOpenTruncate = 1U << 3,
  kOpenNoFollow = 1U << 4,   // a symbolic link is not followed
  kOpenDirectory = 1U << 5,  // a directory, read only: for sync() and as a
                             // directory to look names up in
  kOpenReadWrite = 1U << 6,  // read and write
  kOpenLook = 1U << 7,       // neither read nor write: a handle to look at
                             // what the name is (a link itself, with
                             // kOpenNoFollow) or to look names up in
};

enum class Sharing { kDenyNone, kDenyAll };

enum class FileType { kRegular, kDirectory, kSymbolicLink, kOther };

// Where a descriptor's output goes: a terminal, the null device (which
// takes every byte and never fails), or anywhere else.
enum class OutputKind { kTerminal, kNullDevice, kOther };

struct FileStatus {
  FileType type = FileType::kOther;
  std::uint64_t device = 0;    // the filesystem the file is on
  std::uint64_t identity = 0;  // the file within it (its inode)
  std::int64_t size = 0;
  unsigned permissions = 0;  // the twelve mode bits
  unsigned owner = 0;
  unsigned group = 0;
  // The times of the last change of the contents and of the file's
  // entry (its status), at the filesystem's full resolution, in units
  // of the host's own; 0 where the host keeps no such time.
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  // The mount the file was reached through, where one filesystem can be
  // mounted in several places; 0 where that is not known.
  std::uint64_t mount = 0;
  // The names the file has (its hard links).
  unsigned links = 1;
};

class System {
 public:
  virtual ~System() = default;

  // Every name is looked up in a directory: dir is an open directory
  // handle (kOpenDirectory or kOpenLook) or kCurrentDirectory, and a name
  // that begins at the root ignores it.
  //
  // Files created by an open get permissions 0600. A refusal because
  // another program holds the file fails with EWOULDBLOCK or EBUSY; the
  // sharing of a directory, or of a handle only to look, is not settled.
  virtual int open(int dir, const char* path, unsigned flags, Sharing sharing) = 0;
  virtual long read(int fd, void* data, std::size_t size) = 0;
  // Reads from the given offset, leaving the file position as it was.
  virtual long readAt(int fd, void* data, std::size_t size, std::int64_t offset) = 0;
  virtual long write(int fd, const void* data, std::size_t size) = 0;
  // Waits until fd can take bytes again, after a write that answered
  // EAGAIN: a pipe or a terminal left non-blocking (O_NONBLOCK) that is
  // full. False when it never will: the reader went away, or an error.
  virtual bool waitWritable(int fd) = 0;
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int fstat(int fd, FileStatus* info) = 0;
  // lstat looks at a symbolic link itself, stat at what it points to.
  virtual int lstat(int dir, const char* path, FileStatus* info) = 0;
  virtual int stat(int dir, const char* path, FileStatus* info) = 0;
  // The target of the symbolic link open on fd (kOpenLook | kOpenNoFollow),
  // zero-terminated in a buffer of size bytes: its length, or -1.
  virtual long readLink(int fd, char* target, std::size_t size) = 0;
  // An owner or group of kUnchanged stays as it is.
  virtual int fchown(int fd, unsigned owner, unsigned group) = 0;
  // Gives the file open on toFd the permissions of the one on fromFd: the
  // mode bits and the access ACL. Where toFd's owner or group is not
  // fromFd's, the old owner and group get named ACL entries with their old
  // access, and the new owning group gets what others got; without ACLs
  // the group bits become the other bits. On failure no user or group of
  // the target has more access than the source gave it.
  virtual int copyPermissions(int fromFd, int toFd) = 0;
  // Copies the extended attributes that the system lets this process
  // set; -1 when one or more could not be copied.
  virtual int copyAttributes(int fromFd, int toFd) = 0;
  // The user this process acts as for its file accesses; 0 is root, or
  // the only user on a host without owners.
  virtual unsigned effectiveUser() = 0;
  // 0 when this process may write the file (a directory: add and remove
  // names in it), by its effective user and groups; -1 otherwise.
  virtual int mayWrite(int dir, const char* path) = 0;
  // 0 when user, with the groups the user database gives it, may add and
  // remove names in the directory open on dir (kOpenDirectory or
  // kOpenLook); -1 with EACCES when it may not, or with another errno
  // value when that cannot be known.
  virtual int mayWriteAs(int dir, unsigned user) = 0;
  virtual int unlink(int dir, const char* path) = 0;
  // A second name for a file (a hard link); a symbolic link "from" is
  // linked itself, not followed.
  virtual int link(int fromDir, const char* from, int toDir, const char* to) = 0;
  // A name in toDir for the file open on fd, whatever became of the name
  // it was opened by. ENOENT where the host cannot name an open file.
  virtual int linkOpenFile(int fd, int toDir, const char* to) = 0;
  // Renames in one step. With replace, a file that has the new name is
  // replaced; without, the rename fails with EEXIST instead, or with
  // EINVAL where the filesystem cannot promise that.
  virtual int rename(int fromDir, const char* from, int toDir, const char* to, bool replace) = 0;
  // Swaps the names of two files of one directory in one step: each then
  // has the other's.
  virtual int exchange(int dir, const char* first, const char* second) = 0;
  // 0 when files may be written on the filesystem of the file open on fd;
  // -1 with EROFS when it is mounted read-only, or another errno value
  // when that cannot be known.
  virtual int filesystemWritable(int fd) = 0;
  // For the directory open on fd: 1 when names can be added to it but none
  // removed or replaced (an append-only or immutable directory), 0 when
  // they can, -1 when that cannot be known.
  virtual int entriesFixed(int fd) = 0;
  // Asks for the writeback of size bytes from offset on to start now and
  // returns without waiting for it: a hint that spreads the disk's work
  // over a long write, no promise that anything is on disk (sync is).
  virtual int startWriteback(int fd, std::int64_t offset, std::int64_t size) = 0;
  // Writes the file's changed pages to its disk and waits for that, with
  // no sync of its entry nor of the disk's own cache: 0, or -1. Once a
  // page is written back, the next write to it through a shared mapping
  // changes the file's modification time (Linux); a page left changed
  // takes further writes unseen. Nothing on a filesystem that keeps its
  // files in memory alone, as tmpfs, whose pages are never written back.
  virtual int writeBack(int fd) = 0;

  // Runs work(context) on a thread of its own, beside the caller, which
  // takes none of the signals that end the run: they stay with the thread
  // that handles them (prepareStandardStreams, holdSignals). 0, or -1
  // where no thread can be had; the caller then does the work itself.
  // One such thread at a time.
  virtual int startThread(void (*work)(void*), void* context) = 0;
  // True when a thread that writes an output of about outputBytes beside
  // the pass saves more time than it costs: not on one processor, where
  // the two would take turns, nor for a short output, where starting it
  // and handing blocks over cost more than the overlap gains.
  virtual bool threadPays(std::uint64_t outputBytes) = 0;
  // Waits for the thread that startThread started to end.
  virtual void joinThread() = 0;

  virtual void* allocate(std::size_t size) = 0;
  virtual void release(void* block) = 0;
  // Bytes of memory the system could give this process now.
  virtual unsigned long long availableMemory() = 0;

  virtual void sleepMilliseconds(int milliseconds) = 0;
  // Milliseconds from some fixed moment, on a clock that never goes back
  // nor jumps when the time of day is set: for measuring how far apart
  // two events were.
  virtual long long monotonicMilliseconds() = 0;
  // True when a byte can be read from fd within the timeout.
  virtual bool inputWaiting(int fd, int timeoutMilliseconds) = 0;
  virtual bool isTerminal(int fd) = 0;
  // True when fd is a terminal whose foreground this process is not part
  // of (a job in the background): reading from it or setting its modes
  // would stop the process (SIGTTIN, SIGTTOU), and its keys are another
  // program's.
  virtual bool inBackground(int fd) = 0;
  virtual OutputKind outputKind(int fd) = 0;
  // True when keys reach standard input as a terminal sends them: an arrow
  // or function key as ESC and more bytes. Not so for a Windows console,
  // whose keys arrive whole.
  virtual bool keysAsSequences() = 0;
  // Puts a terminal on standard input into single-key mode without echo
  // (on = true) or back as it was (on = false); never while the process is
  // in the terminal's background.
  virtual void keyboardRaw(bool on) = 0;

  // Makes sure descriptors 0, 1 and 2 are open (on the null device if need
  // be), so that no file the program opens lands on one of them, and that
  // output to a reader that went away fails with EPIPE, and a write past
  // the file-size limit with EFBIG, instead of ending the process. From
  // then on a signal that ends the process (an
  // interrupt, a termination, a hang-up, a quit) first removes the file
  // that removeOnSignal names and puts the terminal back.
  virtual void prepareStandardStreams() = 0;
  // The file that such a signal removes, in dir, while the name still
  // stands for file; a null name: none.
  virtual void removeOnSignal(int dir, const char* name, const FileStatus* file) = 0;
  // With hold, such a signal waits until the hold is lifted, and is
  // delivered then.
  virtual void holdSignals(bool hold) = 0;

  [[noreturn]] virtual void exit(int status) = 0;
};

// What a failure means on this host, where hosts differ. The layer above
// asks these of every failure, the real System's or a scripted one's, so
// that its fallbacks are reached in tests as on the host itself.
namespace host {
// A lock refused because the filesystem keeps no locks: the file is then
// used unlocked.
bool noLocksHere(int error);
// A sync refused because there is nothing that could be synced.
bool nothingToSync(int error);
// A link refused because the filesystem has no hard links (FAT).
bool noHardLinksHere(int error);
// A rename with a flag (without replacing, or an exchange of two names)
// that the filesystem or the host cannot make as such.
bool renameFlagUnsupported(int error);
// False where a rename cannot replace a file that is open (Windows), so
// that the listing must be closed before the converted text takes its name.
bool replacesOpenFiles();
}  // namespace host

// The System in force: the host's unless a test has installed another.
System& system();
// Installs a System; null puts the host's back. Returns the one replaced.
System* installSystem(System* replacement);

// The real implementation over the host's system calls.
System& hostSystem();

}  // namespace veskor::platform
