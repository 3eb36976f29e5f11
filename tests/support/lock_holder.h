// Another process holding a listing busy: util-linux flock with an
// exclusive lock, as an operator's script would, or a record lock of
// fcntl(2), as BBS software and DOS emulators take them.
#pragma once

#include <sys/types.h>

#include <string>

namespace veskor::testing {

class LockHolder {
 public:
  // How the file is held. The record locks are a process's own (POSIX, as
  // lockf(3) takes them too) or its open file description's (OFD), for
  // writing or only for reading.
  enum class Kind { kFlock, kPosixWrite, kOfdWrite, kPosixRead };

  // Returns once the lock is held. A record lock holds length bytes from
  // start; length 0 holds them to the end, however far the file grows.
  explicit LockHolder(const std::string& path, Kind kind = Kind::kFlock, off_t start = 0, off_t length = 0);
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void release();

 private:
  void holdRecord(const std::string& path, Kind kind, off_t start, off_t length);

  pid_t pid = -1;
};

}  // namespace veskor::testing
