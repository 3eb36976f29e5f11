// A scripted System for the tests: the real calls underneath, with faults,
// busy files, a clock, a keyboard and a memory figure set by the test.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/system.h"

namespace veskor::testing {

// The operations a fault can be put on. kLock is the lock that an open
// takes on a regular file, refused after the file itself was opened.
enum class Op {  // at most 31 of them, for ExitReport's bits
  kOpen,
  kLock,
  kRead,
  kWrite,
  kSync,
  kClose,
  kFstat,
  kLstat,
  kStat,
  kFchown,
  kUnlink,
  kLink,
  kRename,
  kExchange,
  kReadLink,
  kMayWrite,
  kLinkOpenFile,
  kFilesystemWritable,
  kAllocate,
  kCopyPermissions,
  kCopyAttributes,
  kWriteback,
  kCount
};
const char* opName(Op op);

// What the scripted System saw of a run in a child process, handed to the
// test through the file that exitReport names.
struct ExitReport {
  long long clockMs = 0;                         // time the pauses took
  int rawChanges = 0;                            // keyboardRaw calls, on and off
  int hit = 0;                                   // the operations whose faults were met, bit 1 << Op each
  int calls[static_cast<int>(Op::kCount)] = {};  // the calls of each operation
};
// Written whole, so no byte of it may be padding.
static_assert(sizeof(ExitReport) == sizeof(long long) + (2 + static_cast<int>(Op::kCount)) * sizeof(int));
// True when hit, as an ExitReport has it, says that a fault of op was met.
inline bool faultMet(int hit, Op op) { return (hit & (1 << static_cast<int>(op))) != 0; }
// The report in the file; all zeros when there is none.
ExitReport readExitReport(const std::string& path);

class FakeSystem final : public platform::System {
 public:
  FakeSystem();
  ~FakeSystem() override;  // puts the real System back

  // The nth call (from 1) of op fails with error; with persistent, every
  // call from the nth on. Writes to descriptors 1 and 2 never count.
  void failCall(Op op, int nth, int error, bool persistent = false);
  // The nth write (or every one from the nth on) puts only half its bytes,
  // as a write to a nearly full disk or a pipe may.
  void shortenWrite(int nth, bool persistent = false);
  // Calls of op made so far (console writes excluded).
  int calls(Op op) const { return counts[static_cast<int>(op)].load(); }
  // The next `times` opens of path (the name as given, in whatever
  // directory) are refused with error, as by a holder.
  void refuseOpens(const std::string& path, int times, int error);
  // Runs action just before the nth call (from 1) of op is made: another
  // program's step at a chosen moment of the run.
  void beforeCall(Op op, int nth, std::function<void()> action);
  // Every stat and lstat of path answers what change makes of the truth.
  void alterStatus(const std::string& path, std::function<void(platform::FileStatus&)> change);

  // The figure from availableMemory(); the free-memory figure is this
  // less 544 (for values under 65,535).
  std::uint64_t memory = 1 << 20;
  // Milliseconds the pauses have taken; pauses are instant. A wait for a
  // key on standard input takes time too: up to the key's time, or the
  // whole timeout when none comes in it.
  long long clockMs = 0;
  // A byte on standard input from the given time on.
  void typeKey(long long atMs, unsigned char key);
  bool terminalInput = false;
  // With capture, console and standard error text is kept here instead of
  // reaching descriptors 1 and 2.
  bool capture = false;
  std::string out;
  std::string err;
  // With dropConsole, console and standard error text is taken whole and
  // goes nowhere, capture or not, and neither stream is a terminal. With
  // dropFileWrites, every write to a file that its faults let through is
  // taken whole and goes nowhere: the program's own work alone.
  bool dropConsole = false;
  bool dropFileWrites = false;
  int rawChanges = 0;  // keyboardRaw calls, on and off
  // With eachNameOpenedOnce, a second open of a name for reading or
  // writing (an attempt refused as busy does not count) ends the process
  // with SIGABRT and the name on standard error: the program works
  // through the handles of its first opens.
  bool eachNameOpenedOnce = false;
  // When set, exit writes an ExitReport here first, so that a test can see
  // the fake's state after a run in a child process.
  std::string exitReport;

  int open(int dir, const char* path, unsigned flags, platform::Sharing sharing) override;
  long read(int fd, void* data, std::size_t size) override;
  long readAt(int fd, void* data, std::size_t size, std::int64_t offset) override;
  long write(int fd, const void* data, std::size_t size) override;
  bool waitWritable(int fd) override { return real.waitWritable(fd); }
  int sync(int fd) override;
  int close(int fd) override;
  int fstat(int fd, platform::FileStatus* info) override;
  int lstat(int dir, const char* path, platform::FileStatus* info) override;
  int stat(int dir, const char* path, platform::FileStatus* info) override;
  long readLink(int fd, char* target, std::size_t size) override;
  int fchown(int fd, unsigned owner, unsigned group) override;
  int copyPermissions(int fromFd, int toFd) override;
  int copyAttributes(int fromFd, int toFd) override;
  unsigned effectiveUser() override { return real.effectiveUser(); }
  int mayWrite(int dir, const char* path) override;
  int mayWriteAs(int dir, unsigned user) override { return real.mayWriteAs(dir, user); }
  int unlink(int dir, const char* path) override;
  int link(int fromDir, const char* from, int toDir, const char* to) override;
  int linkOpenFile(int fd, int toDir, const char* to) override;
  int rename(int fromDir, const char* from, int toDir, const char* to, bool replace) override;
  int exchange(int dir, const char* first, const char* second) override;
  int filesystemWritable(int fd) override;
  int entriesFixed(int fd) override { return real.entriesFixed(fd); }
  int startWriteback(int fd, std::int64_t offset, std::int64_t size) override;
  int writeBack(int fd) override { return real.writeBack(fd); }
  // With threads, the text streams write on a thread of their own as on
  // the host; without, in lockstep with the pass, every call numbered in
  // one order.
  bool threads = false;
  int startThread(void (*work)(void*), void* context) override;
  // With threads, a writer thread is started for any output, however short.
  bool threadPays(std::uint64_t) override { return threads; }
  void joinThread() override { real.joinThread(); }
  void* allocate(std::size_t size) override;
  void release(void* block) override;
  unsigned long long availableMemory() override { return memory; }
  void sleepMilliseconds(int milliseconds) override { clockMs += milliseconds; }
  long long monotonicMilliseconds() override { return clockMs; }
  bool inputWaiting(int fd, int timeoutMilliseconds) override;
  bool isTerminal(int fd) override;
  // The scripted keyboard is in the foreground.
  bool inBackground(int fd) override { return fd != platform::kStandardInput && real.inBackground(fd); }
  platform::OutputKind outputKind(int fd) override;
  bool keysAsSequences() override { return terminalInput; }
  void keyboardRaw(bool on) override;
  void prepareStandardStreams() override { real.prepareStandardStreams(); }
  void removeOnSignal(int dir, const char* path, const platform::FileStatus* file) override {
    real.removeOnSignal(dir, path, file);
  }
  void holdSignals(bool hold) override { real.holdSignals(hold); }
  [[noreturn]] void exit(int status) override;

 private:
  struct Fault {
    int nth;
    int error;
    bool persistent;
    bool shortens;  // a write that puts half its bytes instead of failing
  };
  // True (errno set) when this call of op is to fail.
  bool fails(Op op);

  platform::System& real;
  platform::System* replaced;
  // Counted on whichever thread makes the call.
  std::atomic<int> counts[static_cast<int>(Op::kCount)] = {};
  std::vector<Fault> faults[static_cast<int>(Op::kCount)];
  std::atomic<int> hit = 0;  // as in ExitReport
  bool shortNow = false;     // the write being made puts half its bytes
  struct Refusal {
    int times;
    int error;
  };
  std::map<std::string, Refusal> refusals;
  struct Step {
    Op op;
    int nth;
    std::function<void()> action;
  };
  std::vector<Step> steps;
  std::map<std::string, std::function<void(platform::FileStatus&)>> alterations;
  int alter(const char* path, int result, platform::FileStatus* info);
  std::deque<std::pair<long long, unsigned char>> keys;
  std::set<std::string> openedNames;  // opened for reading or writing
};

}  // namespace veskor::testing
