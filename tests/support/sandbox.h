// Per-test working directories and runs in a child process.
#pragma once

#include <sys/types.h>

#include <functional>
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

// A child process still running, with its output going to files.
struct Child {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;
};

// Starts body in a forked child with standard input from a pipe that
// holds input and is then closed, and standard output and error captured.
Child startInChild(const Sandbox& sandbox, const std::function<void()>& body, const std::string& input = "");
// Starts the built veskor binary.
Child startVeskor(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input = "");
// What the child has written to standard output so far.
std::string outputSoFar(const Child& child);
// Waits until the child's standard output contains text, for at most
// timeoutMs. False on time-out.
bool waitForOutput(const Child& child, const std::string& text, int timeoutMs);
RunResult finish(const Child& child);

// Runs body in a forked child with standard input from input and standard
// output and error captured. body is expected to end the process.
RunResult runInChild(const Sandbox& sandbox, const std::function<void()>& body, const std::string& input = "");

// The path of the built veskor binary.
std::string veskorBinary();
// Replaces this process by veskor with the given arguments.
[[noreturn]] void execVeskor(const std::vector<std::string>& args);

// Runs the built veskor binary with the given arguments in the work
// directory.
RunResult runVeskor(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input = "");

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
