// Micro-benchmarks of the conversion's inner work, in bytes of listing a
// second, for catching regressions: the lowercasing, the text-mode line
// input, and the whole pass over a listing in the page cache, beside the
// plain block reads of that listing that every pass makes.
//
// The whole pass comes twice: as the program's own work, with whatever it
// writes counted and dropped (wholePass), and with the temporary file
// written into the page cache as in a run (wholePassToFile), where the
// kernel's copy of every byte into new pages is part of the figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/conversion.h"
#include "listing/listing_rules.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/text_stream.h"
#include "support/sandbox.h"
#include "updater/update_file.h"

namespace {

using veskor::testing::sampleListing;
using veskor::testing::Sandbox;

// A directory of the benchmark's own, with the listing written into it.
struct Workspace {
  explicit Workspace(const std::string& listing) { veskor::testing::writeFile("DIR1", listing); }
  Sandbox sandbox;
};

// The host's system calls, except that with dropWrites every write is
// dropped (the console's as well as the temporary file's), and that no
// writeback or sync is started; installed for the lifetime of the object.
class BenchSystem final : public veskor::platform::System {
 public:
  explicit BenchSystem(bool drop) : dropWrites(drop), replaced(veskor::platform::installSystem(this)) {}
  ~BenchSystem() override { veskor::platform::installSystem(replaced); }
  BenchSystem(const BenchSystem&) = delete;
  BenchSystem& operator=(const BenchSystem&) = delete;

  bool dropWrites;

  int open(const char* path, unsigned flags, veskor::platform::Sharing sharing) override {
    return real.open(path, flags, sharing);
  }
  long read(int fd, void* data, std::size_t size) override { return real.read(fd, data, size); }
  long write(int fd, const void* data, std::size_t size) override {
    // The console never reaches the terminal the figures are printed on.
    if (dropWrites || fd == veskor::platform::kStandardOutput) return static_cast<long>(size);
    return real.write(fd, data, size);
  }
  int sync(int fd) override { return real.sync(fd); }
  int close(int fd) override { return real.close(fd); }
  int fstat(int fd, veskor::platform::FileStatus* info) override { return real.fstat(fd, info); }
  int lstat(const char* path, veskor::platform::FileStatus* info) override { return real.lstat(path, info); }
  int stat(const char* path, veskor::platform::FileStatus* info) override { return real.stat(path, info); }
  int fchmod(int fd, unsigned permissions) override { return real.fchmod(fd, permissions); }
  int fchown(int fd, unsigned owner, unsigned group) override { return real.fchown(fd, owner, group); }
  int copyPermissions(int fromFd, int toFd) override { return real.copyPermissions(fromFd, toFd); }
  int copyAttributes(int fromFd, int toFd) override { return real.copyAttributes(fromFd, toFd); }
  unsigned effectiveUser() override { return real.effectiveUser(); }
  int unlink(const char* path) override { return real.unlink(path); }
  int link(const char* from, const char* to) override { return real.link(from, to); }
  int rename(const char* from, const char* to, bool replace) override { return real.rename(from, to, replace); }
  char* realPath(const char* path, char* resolved) override { return real.realPath(path, resolved); }
  // The disk's work is bench/run.sh's business: none is started here.
  int startWriteback(int, std::int64_t, std::int64_t) override { return 0; }
  int startSync(int) override {
    errno = ENOSYS;
    return -1;
  }
  int syncOutcome(int, bool) override { return 0; }
  void* allocate(std::size_t size) override { return real.allocate(size); }
  void release(void* block) override { real.release(block); }
  unsigned long long availableMemory() override { return real.availableMemory(); }
  void sleepMilliseconds(int milliseconds) override { real.sleepMilliseconds(milliseconds); }
  bool inputWaiting(int fd, int timeoutMilliseconds) override { return real.inputWaiting(fd, timeoutMilliseconds); }
  bool isTerminal(int fd) override { return fd != veskor::platform::kStandardOutput && real.isTerminal(fd); }
  bool keysAsSequences() override { return real.keysAsSequences(); }
  void keyboardRaw(bool on) override { real.keyboardRaw(on); }
  void prepareStandardStreams() override { real.prepareStandardStreams(); }
  [[noreturn]] void exit(int status) override {
    real.exit(status);
    std::abort();
  }

 private:
  veskor::platform::System& real = veskor::platform::hostSystem();
  veskor::platform::System* replaced;
};

void lowerText(benchmark::State& state) {
  std::string text = sampleListing(1 << 20);
  for (auto _ : state) {
    for (std::size_t at = 0; at + 64 <= text.size(); at += 64) veskor::lowerText(text.data() + at, 48);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() / 64 * 48));
}
BENCHMARK(lowerText);

void lineInput(benchmark::State& state) {
  const std::string listing = sampleListing(16 << 20);
  Workspace workspace(listing);
  char line[120];
  for (auto _ : state) {
    const veskor::platform::Handle handle =
        veskor::platform::openShared("DIR1", veskor::platform::kOpenRead, veskor::platform::Sharing::kDenyNone);
    veskor::platform::TextStream* stream = veskor::platform::attachStream(handle);
    long lines = 0;
    while (stream->getLine(line, sizeof line) >= 0) ++lines;
    benchmark::DoNotOptimize(lines);
    veskor::platform::closeStream(stream);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(listing.size()));
}
BENCHMARK(lineInput)->Unit(benchmark::kMillisecond);

// The floor under the two below: the listing read from the page cache in
// the stream's 64 KiB blocks, and nothing done with it.
void blockRead(benchmark::State& state) {
  const std::string listing = sampleListing(16 << 20);
  Workspace workspace(listing);
  std::string block(65536, '\0');
  for (auto _ : state) {
    const veskor::platform::Handle handle =
        veskor::platform::openShared("DIR1", veskor::platform::kOpenRead, veskor::platform::Sharing::kDenyNone);
    while (veskor::platform::readHandle(handle, block.data(), block.size()) > 0) {
    }
    veskor::platform::closeHandle(handle);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(listing.size()));
}
BENCHMARK(blockRead)->Unit(benchmark::kMillisecond);

// The pass as the program runs it, with its flush reports, less the final
// sync and the renames; the console echo is counted, and dropped.
void pass(benchmark::State& state, bool toFile) {
  const std::string listing = sampleListing(16 << 20);
  Workspace workspace(listing);
  BenchSystem system(!toFile);
  for (auto _ : state) {
    veskor::platform::resetRunState();
    veskor::entrySeen = 0;
    std::string temp;
    {
      veskor::UpdateFile updater("DIR1", veskor::UpdateFile::kOpenWaiting, nullptr);
      updater.reportFlushes();
      veskor::runPass(updater);
      updater.flush();
      temp = updater.tempName();
    }
    veskor::platform::console().flush();
    state.PauseTiming();
    unlink(temp.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(listing.size()));
}

void wholePass(benchmark::State& state) { pass(state, false); }
BENCHMARK(wholePass)->Unit(benchmark::kMillisecond);

void wholePassToFile(benchmark::State& state) { pass(state, true); }
BENCHMARK(wholePassToFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
