// The scripted System: each call passes to the real one unless a fault or
// a script of the test says otherwise.
#include "support/fake_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace veskor::testing {

// Stands between the program and the host's System, so that a test decides which calls fail, when,
// and what the console and clock show. Most file calls first go through fails(), which numbers
// them per Op, runs the steps due and looks for a matching fault; only then do they reach real, or
// return their failure value with errno set. Standard input is served from the queued keys against
// clockMs, which moves only as the run waits. At the end exit() can write the counters to a file,
// which readExitReport() reads back in the parent process.
const char* opName(Op op) {
  static const char* const kNames[] = {
      "open",           "lock",
      "read",           "write",
      "sync",           "close",
      "fstat",          "lstat",
      "stat",           "fchown",
      "unlink",         "link",
      "rename",         "exchange",
      "readlink",       "mayWrite",
      "linkOpenFile",   "filesystemWritable",
      "allocate",       "copyPermissions",
      "copyAttributes", "writeback",
  };
  // Checks only how many names there are: their order has to be kept the same as Op's by hand.
  static_assert(std::size(kNames) == static_cast<std::size_t>(Op::kCount));
  return kNames[static_cast<int>(op)];
}

// real is the host's System whatever was installed before, while replaced remembers that earlier
// one for the destructor. Fakes that overlap must therefore end in the reverse order of their
// making.
FakeSystem::FakeSystem() : real(platform::hostSystem()), replaced(platform::installSystem(this)) {}

FakeSystem::~FakeSystem() { platform::installSystem(replaced); }

ExitReport readExitReport(const std::string& path) {
  ExitReport report;
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(&report), sizeof report);
  // A file too short for a whole report fails the stream, and the part already read is dropped for
  // a zeroed one.
  return in ? report : ExitReport{};
}

void FakeSystem::failCall(Op op, int nth, int error, bool persistent) {
  faults[static_cast<int>(op)].push_back({nth, error, persistent, false});
}

void FakeSystem::shortenWrite(int nth, bool persistent) {
  faults[static_cast<int>(Op::kWrite)].push_back({nth, 0, persistent, true});
}

bool FakeSystem::fails(Op op) {
  // The number is kept in n, so calls that a step's action makes through this fake raise the count
  // without changing which call this one is.
  const int n = ++counts[static_cast<int>(op)];
  for (const Step& step : steps) {
    // Steps run before the faults are searched, so an action may still put a fault on this very
    // call. It must not call beforeCall, which can move the vector being walked.
    if (step.op == op && step.nth == n) step.action();
  }
  for (const Fault& fault : faults[static_cast<int>(op)]) {
    // The first fault added that matches wins. One with nth 3 meets call 3 alone, or calls 3, 4, 5
    // and on when persistent.
    if (n == fault.nth || (fault.persistent && n > fault.nth)) {
      hit |= 1 << static_cast<int>(op);
      if (fault.shortens) {
        shortNow = true;
        // A shortened write is no failure: errno stays as it was, and write() picks up shortNow.
        return false;
      }
      errno = fault.error;
      return true;
    }
  }
  return false;
}

void FakeSystem::refuseOpens(const std::string& path, int times, int error) { refusals[path] = {times, error}; }

void FakeSystem::beforeCall(Op op, int nth, std::function<void()> action) {
  steps.push_back({op, nth, std::move(action)});
}

void FakeSystem::alterStatus(const std::string& path, std::function<void(platform::FileStatus&)> change) {
  alterations[path] = std::move(change);
}

int FakeSystem::alter(const char* path, int result, platform::FileStatus* info) {
  const auto alteration = alterations.find(path);
  // A failed call has filled in no status, so there is nothing to alter.
  if (result == 0 && alteration != alterations.end()) alteration->second(*info);
  return result;
}

// Only the front of the queue is looked at, so keys must be added in order of time: one for 50
// added after one for 200 stays hidden until the clock reaches 200 and the first is read.
void FakeSystem::typeKey(long long atMs, unsigned char key) { keys.emplace_back(atMs, key); }

int FakeSystem::open(int dir, const char* path, unsigned flags, platform::Sharing sharing) {
  auto refusal = refusals.find(path);
  // Checked ahead of fails(), so a refused open is not counted as a kOpen call and uses up no
  // fault.
  if (refusal != refusals.end() && refusal->second.times > 0) {
    --refusal->second.times;
    errno = refusal->second.error;
    return -1;
  }
  if (fails(Op::kOpen)) return -1;
  const int fd = real.open(dir, path, flags, sharing);
  // Directories and look-only opens leave here, so they add nothing to the kLock count or to
  // openedNames.
  if (fd < 0 || (flags & (platform::kOpenDirectory | platform::kOpenLook)) != 0) return fd;
  // The lock refused as by the host, which uses a file unlocked where the
  // filesystem keeps no locks.
  if (!fails(Op::kLock) || platform::host::noLocksHere(errno)) {
    if (eachNameOpenedOnce && !openedNames.insert(path).second) {
      std::fprintf(stderr, "scripted system: %s opened a second time\n", path);
      std::abort();
    }
    return fd;
  }
  // The clean-up below may change errno, so the lock's error is kept and put back. It goes through
  // real, uncounted and out of reach of the faults.
  const int refused = errno;
  real.close(fd);
  if ((flags & platform::kOpenExclusive) != 0) real.unlink(dir, path);
  errno = refused;
  return -1;
}

long FakeSystem::read(int fd, void* data, std::size_t size) {
  if (fd == platform::kStandardInput) {
    if (keys.empty() || keys.front().first > clockMs) return 0;
    *static_cast<unsigned char*>(data) = keys.front().second;
    keys.pop_front();
    return 1;
  }
  return fails(Op::kRead) ? -1 : real.read(fd, data, size);
}

long FakeSystem::readAt(int fd, void* data, std::size_t size, std::int64_t offset) {
  // Shares its numbering with read(): a fault on the second kRead meets whichever of the two is
  // called second.
  return fails(Op::kRead) ? -1 : real.readAt(fd, data, size, offset);
}

long FakeSystem::write(int fd, const void* data, std::size_t size) {
  if (fd == platform::kStandardOutput || fd == platform::kStandardError) {
    if (dropConsole) return static_cast<long>(size);
    if (capture) {
      (fd == platform::kStandardOutput ? out : err).append(static_cast<const char*>(data), size);
      return static_cast<long>(size);
    }
    return real.write(fd, data, size);
  }
  if (fails(Op::kWrite)) return -1;
  if (shortNow) {
    shortNow = false;
    // Rounded up, so a write of 5 bytes puts 3 and a write of 1 still puts 1, never none.
    size = (size + 1) / 2;
  }
  if (dropFileWrites) return static_cast<long>(size);
  return real.write(fd, data, size);
}

int FakeSystem::sync(int fd) { return fails(Op::kSync) ? -1 : real.sync(fd); }
int FakeSystem::close(int fd) {
  // A failed close still closes on Linux; the fake does the same.
  const bool failing = fails(Op::kClose);
  const int closed = real.close(fd);
  if (failing) return -1;
  return closed;
}
int FakeSystem::fstat(int fd, platform::FileStatus* info) { return fails(Op::kFstat) ? -1 : real.fstat(fd, info); }
int FakeSystem::lstat(int dir, const char* path, platform::FileStatus* info) {
  return fails(Op::kLstat) ? -1 : alter(path, real.lstat(dir, path, info), info);
}
int FakeSystem::stat(int dir, const char* path, platform::FileStatus* info) {
  return fails(Op::kStat) ? -1 : alter(path, real.stat(dir, path, info), info);
}
long FakeSystem::readLink(int fd, char* target, std::size_t size) {
  return fails(Op::kReadLink) ? -1 : real.readLink(fd, target, size);
}
int FakeSystem::fchown(int fd, unsigned owner, unsigned group) {
  return fails(Op::kFchown) ? -1 : real.fchown(fd, owner, group);
}
int FakeSystem::copyPermissions(int fromFd, int toFd) {
  return fails(Op::kCopyPermissions) ? -1 : real.copyPermissions(fromFd, toFd);
}
int FakeSystem::copyAttributes(int fromFd, int toFd) {
  return fails(Op::kCopyAttributes) ? -1 : real.copyAttributes(fromFd, toFd);
}
int FakeSystem::mayWrite(int dir, const char* path) { return fails(Op::kMayWrite) ? -1 : real.mayWrite(dir, path); }
int FakeSystem::unlink(int dir, const char* path) { return fails(Op::kUnlink) ? -1 : real.unlink(dir, path); }
int FakeSystem::link(int fromDir, const char* from, int toDir, const char* to) {
  return fails(Op::kLink) ? -1 : real.link(fromDir, from, toDir, to);
}
int FakeSystem::linkOpenFile(int fd, int toDir, const char* to) {
  return fails(Op::kLinkOpenFile) ? -1 : real.linkOpenFile(fd, toDir, to);
}
int FakeSystem::rename(int fromDir, const char* from, int toDir, const char* to, bool replace) {
  return fails(Op::kRename) ? -1 : real.rename(fromDir, from, toDir, to, replace);
}
int FakeSystem::exchange(int dir, const char* first, const char* second) {
  return fails(Op::kExchange) ? -1 : real.exchange(dir, first, second);
}

int FakeSystem::filesystemWritable(int fd) { return fails(Op::kFilesystemWritable) ? -1 : real.filesystemWritable(fd); }
int FakeSystem::startWriteback(int fd, std::int64_t offset, std::int64_t size) {
  return fails(Op::kWriteback) ? -1 : real.startWriteback(fd, offset, size);
}
int FakeSystem::startThread(void (*work)(void*), void* context) {
  if (threads) return real.startThread(work, context);
  errno = ENOSYS;
  return -1;
}
void* FakeSystem::allocate(std::size_t size) { return fails(Op::kAllocate) ? nullptr : real.allocate(size); }
void FakeSystem::release(void* block) { real.release(block); }

bool FakeSystem::inputWaiting(int fd, int timeoutMilliseconds) {
  if (fd != platform::kStandardInput) return real.inputWaiting(fd, timeoutMilliseconds);
  const bool comes = !keys.empty() && keys.front().first <= clockMs + timeoutMilliseconds;
  // With the clock at 100 and a timeout of 50, a key for 130 moves it to 130, a key for 200 leaves
  // it at 150 with false, and a key for 80 is there at once, the clock staying at 100.
  clockMs = comes ? std::max(clockMs, keys.front().first) : clockMs + timeoutMilliseconds;
  return comes;
}

bool FakeSystem::isTerminal(int fd) {
  if (fd == platform::kStandardInput) return terminalInput;
  if (capture || dropConsole) return false;
  return real.isTerminal(fd);
}

platform::OutputKind FakeSystem::outputKind(int fd) {
  if (capture || dropConsole) return platform::OutputKind::kOther;
  return real.outputKind(fd);
}

void FakeSystem::keyboardRaw(bool) { ++rawChanges; }

void FakeSystem::exit(int status) {
  if (!exitReport.empty()) {
    // The counters are copied before the report is written, and that writing goes through real, so
    // it does not show in them.
    ExitReport report{clockMs, rawChanges, hit.load()};
    for (int op = 0; op < static_cast<int>(Op::kCount); ++op) report.calls[op] = counts[op].load();
    const int fd =
        real.open(platform::kCurrentDirectory, exitReport.c_str(),
                  platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, platform::Sharing::kDenyNone);
    real.write(fd, &report, sizeof report);
    real.close(fd);
  }
  real.exit(status);
  // Keeps the promise of [[noreturn]] should the real exit ever come back.
  std::abort();
}

}  // namespace veskor::testing
