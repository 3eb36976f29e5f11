// util-linux flock as the other process that holds a listing busy.
#include "support/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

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

LockHolder::LockHolder(const std::string& path) {
  pid = fork();
  if (pid == 0) {
    // Its own process group, so that releasing it ends the sleep too.
    setpgid(0, 0);
    execlp("flock", "flock", "-x", path.c_str(), "sleep", "120", static_cast<char*>(nullptr));
    _exit(97);
  }
  for (int tries = 0; tries < 1000; ++tries) {
    if (lockedByOthers(path)) return;
    usleep(10000);
  }
  release();
  throw std::runtime_error("flock never took the lock on " + path);
}

void LockHolder::release() {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace veskor::testing
