// veskor on a pseudo-terminal.
#include "support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace veskor::testing {

namespace {

// Runs veskor as a job in the background of the terminal that this
// process, its session's leader, keeps in the foreground, and ends as the
// job ends; a job that the terminal stops is killed.
[[noreturn]] void runAsBackgroundJob(const std::vector<std::string>& args) {
  const pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    execVeskor(args);
  }
  // Parent and child both set the group, as either may run first after the fork. Whichever call
  // comes second changes nothing.
  setpgid(job, job);
  int status = 0;
  // WUNTRACED makes waitpid report a stopped job as well. Without it a job halted by SIGTTIN or
  // SIGTTOU would keep this loop waiting for good.
  while (waitpid(job, &status, WUNTRACED) == job) {
    if (WIFSTOPPED(status)) {
      kill(job, SIGKILL);
      waitpid(job, nullptr, 0);
      _exit(kStoppedByTerminal);
    }
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    // This follows the shell's convention: a job ended by SIGTERM, 15, gives status 143.
    if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
  }
  _exit(kStoppedByTerminal + 1);
}

}  // namespace

TerminalRun::TerminalRun(const Sandbox&, const std::vector<std::string>& args, Job job) {
  // This process keeps its copy of the slave open for the whole run. Output can then still be read
  // from the master after the program has ended, and settings() has a terminal to ask.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  // Buffered stdio output is written before the fork, since the child would otherwise hold a copy
  // and could write it a second time.
  std::fflush(nullptr);
  pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal yet and its leader may take one, so setsid must
    // come before TIOCSCTTY.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    if (job == Job::kBackground) runAsBackgroundJob(args);
    execVeskor(args);
  }
}

// finish() sets pid to -1 once it has reaped the child, so only a run that was never finished is
// killed here.
TerminalRun::~TerminalRun() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(master);
  close(slave);
}

void TerminalRun::drain(int timeoutMs) {
  struct pollfd watch = {master, POLLIN, 0};
  char block[4096];
  while (poll(&watch, 1, timeoutMs) > 0 && (watch.revents & POLLIN) != 0) {
    const ssize_t got = read(master, block, sizeof block);
    if (got <= 0) break;
    shown.append(block, static_cast<std::size_t>(got));
    // Only the first wait uses the caller's time. After that, the loop takes what is already there
    // and returns as soon as the terminal is quiet.
    timeoutMs = 0;
  }
}

const std::string& TerminalRun::screen() {
  drain(0);
  return shown;
}

bool TerminalRun::waitFor(const std::string& text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    drain(20);
    // The search covers everything shown since the start, so text that appeared before the call
    // counts too.
    if (shown.find(text) != std::string::npos) return true;
  }
  return false;
}

void TerminalRun::type(const std::string& keys) {
  if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error("typing failed");
  }
}

struct termios TerminalRun::settings() const {
  struct termios now;
  tcgetattr(slave, &now);
  return now;
}

// In a background run pid is the session's leader, not the job that runs veskor, so the signal
// goes to the leader.
void TerminalRun::signal(int number) { kill(pid, number); }

RunResult TerminalRun::finish() {
  RunResult result;
  int status = 0;
  for (;;) {
    // Output is read while waiting because a program that has filled the terminal's buffer blocks
    // in its write and would never end.
    drain(20);
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
  }
  pid = -1;
  // Takes what the program wrote between the last drain and its end. Both of its output streams
  // are the terminal, so all of it goes into out and err stays empty.
  drain(50);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = shown;
  return result;
}

std::unique_ptr<TerminalRun> startAtTerminal(const Sandbox& sandbox, const std::vector<std::string>& args,
                                             TerminalRun::Job job) {
  try {
    return std::make_unique<TerminalRun>(sandbox, args, job);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

bool sameSettings(const struct termios& a, const struct termios& b) {
  // The fields are compared one by one, since a memcmp of the whole struct would take in any
  // padding. Speeds held in fields of their own are not compared.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace veskor::testing
