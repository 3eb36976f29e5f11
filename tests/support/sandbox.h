// Per-test working directories and file helpers, the same on every host.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace veskor::testing {

// A fresh directory for one test, made the current directory while the
// test runs and removed with everything in it afterwards. Captured output
// goes to a sibling directory, so the work directory holds only what the
// program made.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& work() const { return workDir; }
  const std::string& root() const { return rootDir; }
  // Names in the work directory, sorted.
  std::vector<std::string> files() const;

 private:
  std::string rootDir;
  std::string workDir;
  std::string previousDir;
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

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// The console bytes of a text as text mode puts them out: CR before LF.
std::string dosText(const std::string& text);

// How often part occurs in text.
int countOf(const std::string& text, const std::string& part);

// The console bytes of one busy message.
std::string busyMessage(const std::string& name, int seconds);

// A listing of about size bytes in CR LF: a heading, then dated entries
// with the date in columns 23 to 30 and a capital description, every other
// one followed by a "|" continuation line. No line is over 119 bytes.
std::string sampleListing(std::size_t size);

}  // namespace veskor::testing
