// Per-test working directories, file helpers and a wait for what another
// process does, the same on every host.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/model.h"

namespace veskor::testing {

// A fresh directory for one test, made the current directory while the
// test runs and removed with everything in it afterwards. Captured output
// goes to a sibling directory, so the work directory holds only what the
// program made.
class Sandbox {
 public:
  // Who must be able to enter the sandbox: this process's user alone, or
  // every user too, for the tests whose children run as another user.
  enum class Reach { kOwner, kEveryone };

  explicit Sandbox(Reach reach = Reach::kOwner);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& work() const { return workDir; }
  const std::string& root() const { return rootDir; }
  bool everyoneMayEnter() const { return reach == Reach::kEveryone; }
  // Names in the work directory, sorted.
  std::vector<std::string> files() const;

 private:
  std::string rootDir;
  std::string workDir;
  std::string previousDir;
  Reach reach;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string out;  // bytes written to standard output
  std::string err;  // bytes written to standard error
};

// The path of a file of the source tree that the tests read, such as
// "examples/DIR1", wherever the host's tests find it.
std::string fixturePath(const std::string& name);

// The names in a directory ("" for the current one), sorted; none where
// it cannot be read.
std::vector<std::string> namesIn(const std::string& dir);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
// Appends bytes to the file at path, as another program adds a line to a
// listing: false when it cannot be opened or written.
bool appendFile(const std::string& path, const std::string& bytes);

// Asks done every 10 ms until it says yes, for at most timeoutMs: false on
// time-out.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

// How often part occurs in text.
int countOf(const std::string& text, const std::string& part);
// Where two long texts part, with a little of each, instead of both whole.
std::string firstDifference(const std::string& got, const std::string& wanted);

}  // namespace veskor::testing
