// Windows programs started by the tests: veskor.exe and the listing
// holder, with standard input from a file and output captured in files.
#pragma once

#include <string>
#include <vector>

#include "support/run.h"
#include "support/sandbox.h"

namespace veskor::testing {

// A file installed beside the test programs (the programs themselves, and
// the fixtures under "source\", as they lie in the source tree).
std::string besideTests(const std::string& name);

class Program {
 public:
  // Where standard input comes from: a file that holds the input, or a
  // pipe that holds it and is then closed.
  enum class Input { kFile, kPipe };
  // Starts the program with the arguments, in the current directory.
  Program(const Sandbox& sandbox, const std::string& program, const std::vector<std::string>& args,
          const std::string& input = "", Input from = Input::kFile);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // What it has written to standard output so far.
  std::string outputSoFar() const;
  // Waits until its standard output contains text, for at most timeoutMs.
  bool waitForOutput(const std::string& text, int timeoutMs) const;
  // Waits for it to end.
  RunResult finish();

 private:
  void* process = nullptr;
  std::string outPath;
  std::string errPath;
};

}  // namespace veskor::testing
