// util-linux flock, or a small child of our own with a record lock, as
// the other process that holds a listing busy.
#include "support/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "support/sandbox.h"

namespace veskor::testing {

namespace {

bool lockedByOthers(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool refused = flock(fd, LOCK_SH | LOCK_NB) != 0;
  close(fd);
  return refused;
}

}  // namespace

LockHolder::LockHolder(const std::string& path, Kind kind, off_t start, off_t length) {
  if (kind != Kind::kFlock) {
    holdRecord(path, kind, start, length);
    return;
  }
  pid = fork();
  if (pid == 0) {
    // Its own process group, so that releasing it ends the sleep too.
    setpgid(0, 0);
    execlp("flock", "flock", "-x", path.c_str(), "sleep", "120", static_cast<char*>(nullptr));
    _exit(97);
  }
  if (waitUntil([&] { return lockedByOthers(path); }, 10000)) return;
  release();
  throw std::runtime_error("flock never took the lock on " + path);
}

// A record lock belongs to the process that took it (a POSIX one) or to
// its open file (an OFD one), and goes when that ends: the child takes it,
// says so through a pipe and waits to be killed.
void LockHolder::holdRecord(const std::string& path, Kind kind, off_t start, off_t length) {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const bool reading = kind == Kind::kPosixRead;
    const int fd = open(path.c_str(), reading ? O_RDONLY : O_RDWR);
    struct flock lock = {};
    lock.l_type = reading ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (fd < 0 || fcntl(fd, kind == Kind::kOfdWrite ? F_OFD_SETLK : F_SETLK, &lock) != 0) _exit(97);
    if (write(ready[1], "x", 1) != 1) _exit(97);
    for (;;) pause();
  }
  close(ready[1]);
  char said = 0;
  const bool held = read(ready[0], &said, 1) == 1;
  close(ready[0]);
  if (held) return;
  release();
  throw std::runtime_error("no record lock could be taken on " + path);
}

void LockHolder::release() {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace veskor::testing
