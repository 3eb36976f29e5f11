// The raw operating-system calls that the rest of veskor rests on.
//
// Every system call the program makes goes through one System object, so
// that tests can put a scripted one in its place: fail the Nth call of an
// operation, make the one-second pause instant, type keys, pretend to have
// some amount of free memory. Calls answer the POSIX way: -1 (or null) and
// an errno value on failure. Retrying EINTR and looping partial writes is
// done once, by the layer above (dos.h), not here.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace veskor::platform {

class System {
 public:
  virtual ~System() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int openAt(int dirFd, const char* path, int flags, mode_t mode) = 0;
  virtual int lock(int fd, int operation) = 0;  // flock(2)
  virtual ssize_t read(int fd, void* data, size_t size) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int fstat(int fd, struct stat* info) = 0;
  virtual int lstat(const char* path, struct stat* info) = 0;
  virtual int stat(const char* path, struct stat* info) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int link(const char* from, const char* to) = 0;
  // renameat2(2) in the current directory; flags 0 or RENAME_NOREPLACE.
  virtual int rename(const char* from, const char* to, unsigned flags) = 0;
  // realpath(3) into a buffer of PATH_MAX bytes.
  virtual char* realPath(const char* path, char* resolved) = 0;

  virtual void* allocate(size_t size) = 0;
  virtual void release(void* block) = 0;
  // Bytes of memory the system could give this process now.
  virtual unsigned long long availableMemory() = 0;

  virtual void sleepMilliseconds(int milliseconds) = 0;
  // True when a byte can be read from fd within the timeout.
  virtual bool inputWaiting(int fd, int timeoutMilliseconds) = 0;
  virtual bool isTerminal(int fd) = 0;
  // Puts a terminal on standard input into single-key mode without echo
  // (on = true) or back as it was (on = false).
  virtual void keyboardRaw(bool on) = 0;

  // A reader that went away must not end the run: output to it fails
  // with EPIPE instead of raising SIGPIPE.
  virtual void ignoreBrokenPipe() = 0;

  [[noreturn]] virtual void exit(int status) = 0;
};

// The System in force: the real one unless a test has installed another.
System& system();
// Installs a System; null puts the real one back. Returns the one replaced.
System* installSystem(System* replacement);

// The real implementation over the Linux system calls.
System& posixSystem();

}  // namespace veskor::platform
