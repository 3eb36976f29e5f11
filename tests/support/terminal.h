// Runs veskor on a pseudo-terminal, as an operator at a screen would.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"

namespace veskor::testing {

// The status of a run in the terminal's background that the terminal
// stopped (SIGTTIN, SIGTTOU), as a shell's job would be: it is killed
// instead, and the run ends with this.
constexpr int kStoppedByTerminal = 96;

class TerminalRun {
 public:
  // Where the run is among the terminal's jobs: its foreground process
  // group, or another group of its session (as "veskor DIR1 &" at a shell,
  // the session's leader staying in the foreground).
  enum class Job { kForeground, kBackground };

  TerminalRun(const Sandbox& sandbox, const std::vector<std::string>& args, Job job = Job::kForeground);
  ~TerminalRun();

  // Everything the program has shown so far.
  const std::string& screen();
  bool waitFor(const std::string& text, int timeoutMs);
  void type(const std::string& keys);
  // The terminal's settings as the program leaves them now.
  struct termios settings() const;
  void signal(int number);
  RunResult finish();

 private:
  void drain(int timeoutMs);

  pid_t pid = -1;
  int master = -1;
  int slave = -1;
  std::string shown;
};

// veskor with args on a new pseudo-terminal; null where none can be opened.
std::unique_ptr<TerminalRun> startAtTerminal(const Sandbox& sandbox, const std::vector<std::string>& args,
                                             TerminalRun::Job job = TerminalRun::Job::kForeground);

bool sameSettings(const struct termios& a, const struct termios& b);

}  // namespace veskor::testing
