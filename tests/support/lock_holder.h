// Another process holding a listing busy: util-linux flock with an
// exclusive lock, as an operator's script would.
#pragma once

#include <sys/types.h>

#include <string>

namespace veskor::testing {

class LockHolder {
 public:
  // Returns once the lock is held.
  explicit LockHolder(const std::string& path);
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void release();

 private:
  pid_t pid = -1;
};

}  // namespace veskor::testing
