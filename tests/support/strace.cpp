// veskor under strace.
#include "support/strace.h"

namespace veskor::testing {

// Builds strace command lines and starts veskor under them. startHeld joins the pieces: holding
// makes the options that delay a call, startUnderStrace runs the words from underStrace in a
// child, and waitForTrace then polls the trace file that strace writes.
bool straceWorks(const std::vector<std::string>& options) {
  std::string command = "strace -f";
  for (const std::string& option : options) command += " " + option;
  return commandWorks(command + " true");
}

std::vector<std::string> underStrace(const std::vector<std::string>& options, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"strace", "-f"};
  words.insert(words.end(), options.begin(), options.end());
  // strace takes the words before the program's name as its own options and those after it as the
  // program's arguments.
  words.push_back(veskorBinary());
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

Child startUnderStrace(const Sandbox& sandbox, const std::vector<std::string>& options,
                       const std::vector<std::string>& args) {
  const std::vector<std::string> words = underStrace(options, args);
  return startInChild(sandbox, [&] { execProgram(words, 97); });
}

std::vector<std::string> holding(const std::string& calls, const std::string& when, int ms, const std::string& delay) {
  // For flock, "1" and 500 with delay_enter, the last word is
  // inject=flock:delay_enter=500ms:when=1.
  return {"-e", "trace=" + calls, "-e", "inject=" + calls + ":" + delay + "=" + std::to_string(ms) + "ms:when=" + when};
}

HeldRun startHeld(const Sandbox& sandbox, const std::string& calls, const std::string& when, int ms,
                  const std::vector<std::string>& args, const std::string& delay) {
  const std::string trace = sandbox.root() + "/out/trace";
  // Emptied first, so that an earlier trace in the same sandbox cannot satisfy waitForTrace.
  writeFile(trace, "");
  std::vector<std::string> options = {"-o", trace};
  const std::vector<std::string> held = holding(calls, when, ms, delay);
  options.insert(options.end(), held.begin(), held.end());
  return {startUnderStrace(sandbox, options, args), trace};
}

bool waitForTrace(const HeldRun& run, const std::string& text, int count) {
  // Counts over the whole trace since the start, not just what was added after this call.
  return waitUntil([&] { return countOf(readFile(run.trace), text) >= count; }, 20000);
}

}  // namespace veskor::testing
