// The real System: Linux system calls, nothing more. Policy (retries, error
// numbers, text mode) lives in dos.cpp; this file only makes the calls.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/dos.h"
#include "platform/system.h"

namespace veskor::platform {

namespace {

// The terminal settings from before keyboardRaw(true), kept so that every
// way out of the program (exit, or one of the signals below) can put them
// back; an operator must never be left with a terminal that does not echo.
struct termios savedTerminal;
volatile sig_atomic_t terminalChanged = 0;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void makeRaw() {
  struct termios raw = savedTerminal;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void onSignal(int signalNumber) {
  const int savedErrno = errno;
  if (terminalChanged != 0) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  // Let the signal do what it would have done: default action, then raise
  // it again. Only SIGTSTP comes back here, when the job is continued.
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signalNumber, &standard, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signalNumber);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signalNumber);
  // Continued after a stop: the wait goes on, in single-key mode again.
  struct sigaction ours = {};
  ours.sa_handler = onSignal;
  sigemptyset(&ours.sa_mask);
  sigaction(signalNumber, &ours, nullptr);
  if (terminalChanged != 0) makeRaw();
  errno = savedErrno;
}

int toOpenFlags(unsigned flags) {
  int result = O_CLOEXEC | O_NOCTTY;
  if ((flags & kOpenDirectory) != 0) return result | O_RDONLY | O_DIRECTORY;
  // Reading is non-blocking, so that a FIFO named as a file is refused by
  // the caller instead of hanging the open.
  result |= (flags & kOpenWrite) != 0 ? O_WRONLY : O_RDONLY | O_NONBLOCK;
  if ((flags & kOpenCreate) != 0) result |= O_CREAT;
  if ((flags & kOpenExclusive) != 0) result |= O_EXCL | O_NOFOLLOW;
  if ((flags & kOpenTruncate) != 0) result |= O_TRUNC;
  if ((flags & kOpenNoFollow) != 0) result |= O_NOFOLLOW;
  return result;
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymbolicLink;
  return FileType::kOther;
}

int describe(int result, const struct stat& from, FileStatus* info) {
  if (result != 0) return result;
  info->type = typeOf(from.st_mode);
  info->device = from.st_dev;
  info->identity = from.st_ino;
  info->size = from.st_size;
  info->permissions = from.st_mode & 07777;
  info->owner = from.st_uid;
  info->group = from.st_gid;
  return 0;
}

class PosixSystem final : public System {
 public:
  int open(const char* path, unsigned flags, Sharing) override { return ::open(path, toOpenFlags(flags), 0600); }
  int lock(int fd, Sharing sharing) override {
    return ::flock(fd, (sharing == Sharing::kDenyNone ? LOCK_SH : LOCK_EX) | LOCK_NB);
  }
  long read(int fd, void* data, std::size_t size) override { return ::read(fd, data, size); }
  long write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  int sync(int fd) override { return ::fsync(fd); }
  // Never retried on EINTR: on Linux the descriptor is gone either way.
  int close(int fd) override { return ::close(fd); }
  int fstat(int fd, FileStatus* info) override {
    struct stat found;
    return describe(::fstat(fd, &found), found, info);
  }
  int lstat(const char* path, FileStatus* info) override {
    struct stat found;
    return describe(::lstat(path, &found), found, info);
  }
  int stat(const char* path, FileStatus* info) override {
    struct stat found;
    return describe(::stat(path, &found), found, info);
  }
  int fchmod(int fd, unsigned permissions) override { return ::fchmod(fd, static_cast<mode_t>(permissions)); }
  int fchown(int fd, unsigned owner, unsigned group) override { return ::fchown(fd, owner, group); }
  int unlink(const char* path) override { return ::unlink(path); }
  int link(const char* from, const char* to) override { return ::link(from, to); }
  int rename(const char* from, const char* to, bool replace) override {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, replace ? 0 : RENAME_NOREPLACE);
  }
  char* realPath(const char* path, char* resolved) override {
    // realpath needs PATH_MAX bytes, which is what every name buffer has.
    static_assert(kNameSize >= PATH_MAX);
    return ::realpath(path, resolved);
  }

  void* allocate(std::size_t size) override { return std::malloc(size); }
  void release(void* block) override { std::free(block); }
  unsigned long long availableMemory() override {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages < 0 || pageSize < 0) return 0;
    return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
  }

  void sleepMilliseconds(int milliseconds) override {
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  bool inputWaiting(int fd, int timeoutMilliseconds) override {
    struct pollfd watch = {fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&watch, 1, timeoutMilliseconds);
    } while (ready < 0 && errno == EINTR);
    // A hung-up or closed input counts as waiting only while it still has
    // bytes; the read that follows then sees the end.
    return ready > 0 && (watch.revents & (POLLIN | POLLHUP)) != 0;
  }
  bool isTerminal(int fd) override { return ::isatty(fd) == 1; }
  bool keysAsSequences() override { return isTerminal(STDIN_FILENO); }
  void keyboardRaw(bool on) override {
    if (on) {
      if (terminalChanged != 0 || tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
      terminalChanged = 1;
      struct sigaction handler = {};
      handler.sa_handler = onSignal;
      sigemptyset(&handler.sa_mask);
      for (int signalNumber : kRestoringSignals) sigaction(signalNumber, &handler, nullptr);
      makeRaw();
    } else if (terminalChanged != 0) {
      tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
      terminalChanged = 0;
      struct sigaction standard = {};
      standard.sa_handler = SIG_DFL;
      sigemptyset(&standard.sa_mask);
      for (int signalNumber : kRestoringSignals) sigaction(signalNumber, &standard, nullptr);
    }
  }

  void prepareStandardStreams() override {
    signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
      // open() takes the lowest free descriptor, which is this one.
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) ::close(opened);
    }
  }

  [[noreturn]] void exit(int status) override {
    keyboardRaw(false);
    ::_exit(status & 0xFF);
  }
};

}  // namespace

System& hostSystem() {
  static PosixSystem real;
  return real;
}

}  // namespace veskor::platform
