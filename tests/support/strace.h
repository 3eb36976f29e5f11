// veskor under strace, which fails chosen system calls of a run or holds
// one back on its way in or out: a moment between two steps made long
// enough for another program to act in (Linux).
#pragma once

#include <string>
#include <vector>

#include "support/child.h"
#include "support/sandbox.h"

namespace veskor::testing {

// Whether strace works here, following threads (-f), with these options
// of its own too.
bool straceWorks(const std::vector<std::string>& options = {});

// The words that run veskor with args under strace, which follows its
// threads too, with strace's options before them.
std::vector<std::string> underStrace(const std::vector<std::string>& options, const std::vector<std::string>& args);

// Starts veskor with args under strace with these options.
Child startUnderStrace(const Sandbox& sandbox, const std::vector<std::string>& options,
                       const std::vector<std::string>& args);

// strace's options that trace the calls named in calls (as "flock" or
// "renameat,renameat2") and hold the when-th of them (strace's when: "3",
// "1+") back for ms milliseconds: on entry, or with "delay_exit" on exit.
std::vector<std::string> holding(const std::string& calls, const std::string& when, int ms,
                                 const std::string& delay = "delay_enter");

// veskor under strace, with the calls it traces in the file trace. A call
// held shows there at once, without its end.
struct HeldRun {
  Child child;
  std::string trace;
};

// Starts veskor with args under strace, the calls in calls traced and the
// when-th of them held back for ms milliseconds, as holding says.
HeldRun startHeld(const Sandbox& sandbox, const std::string& calls, const std::string& when, int ms,
                  const std::vector<std::string>& args, const std::string& delay = "delay_enter");

// Waits until text shows in the run's trace count times, for at most 20
// seconds.
bool waitForTrace(const HeldRun& run, const std::string& text, int count = 1);

}  // namespace veskor::testing
