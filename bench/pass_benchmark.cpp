// Micro-benchmarks of the conversion's inner work, in bytes of listing a
// second, for catching regressions: the lowercasing, the text-mode line
// input, and the whole pass over a listing in the page cache, beside the
// plain block reads of that listing that every pass makes. The listing is
// larger than the last-level cache, as a large listing is in a run: its
// bytes come from memory, not from the cache.
//
// The whole pass comes three times: as the program's own work, with
// whatever it writes counted and dropped (wholePass); with the temporary
// file written into the page cache as in a run, in lockstep on one thread
// (wholePassToFile), where the kernel's copy of every byte into new pages
// is part of the figure; and the same with the writes on their own thread
// beside the pass, as a run makes them (wholePassToFileThreaded).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "listing/listing_rules.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text_stream.h"
#include "support/fake_system.h"
#include "support/pass.h"
#include "support/sandbox.h"

namespace {

using veskor::testing::FakeSystem;

// Twice the last-level cache as the C library reports it, from 64 MiB to
// 1 GiB; VESKOR_BENCH_MIB sets another size.
std::size_t listingSize() {
  if (const char* mib = std::getenv("VESKOR_BENCH_MIB")) return static_cast<std::size_t>(std::atof(mib) * (1 << 20));
  const long cache = sysconf(_SC_LEVEL3_CACHE_SIZE);
  const std::size_t twice = cache > 0 ? 2 * static_cast<std::size_t>(cache) : 0;
  return std::clamp<std::size_t>(twice, std::size_t{64} << 20, std::size_t{1} << 30);
}
using veskor::testing::Op;
using veskor::testing::sampleListing;
using veskor::testing::Sandbox;

// The listing that the benchmarks over a whole listing share, made once:
// each benchmark function runs several times while its count settles.
const std::string& benchListing() {
  static const std::string made = sampleListing(listingSize());
  return made;
}

// A directory of the benchmark's own, with the listing written into it.
struct Workspace {
  explicit Workspace(const std::string& listing) { veskor::testing::writeFile("DIR1", listing); }
  Sandbox sandbox;
};

void lowerText(benchmark::State& state) {
  std::string text = sampleListing(1 << 20);
  for (auto _ : state) {
    for (std::size_t at = 0; at + 64 <= text.size(); at += 64) veskor::platform::lowerText(text.data() + at, 48);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() / 64 * 48));
}
BENCHMARK(lowerText);

void lineInput(benchmark::State& state) {
  const std::string& listing = benchListing();
  Workspace workspace(listing);
  char line[120];
  for (auto _ : state) {
    const veskor::platform::Handle handle = veskor::platform::openShared(
        veskor::platform::kHere, "DIR1", veskor::platform::kOpenRead, veskor::platform::Sharing::kDenyNone);
    veskor::platform::TextStream* stream =
        veskor::platform::attachStream(handle, veskor::platform::StreamUse::kReading);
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
  const std::string& listing = benchListing();
  Workspace workspace(listing);
  std::string block(65536, '\0');
  for (auto _ : state) {
    const veskor::platform::Handle handle = veskor::platform::openShared(
        veskor::platform::kHere, "DIR1", veskor::platform::kOpenRead, veskor::platform::Sharing::kDenyNone);
    while (veskor::platform::readHandle(handle, block.data(), block.size()) > 0) {
    }
    veskor::platform::closeHandle(handle);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(listing.size()));
}
BENCHMARK(blockRead)->Unit(benchmark::kMillisecond);

// The pass as the program runs it, with its flush reports, less the final
// sync and the renames; the console echo is counted, and dropped. The
// disk's work is bench/run.sh's business: no writeback or sync is started.
void pass(benchmark::State& state, bool toFile, bool threads) {
  const std::string& listing = benchListing();
  Workspace workspace(listing);
  FakeSystem system;
  system.dropConsole = true;
  system.dropFileWrites = !toFile;
  system.threads = threads;
  system.failCall(Op::kWriteback, 1, ENOSYS, true);
  for (auto _ : state) {
    const std::string temp = veskor::testing::passInProcess(true, false);
    state.PauseTiming();
    unlink(temp.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(listing.size()));
}

void wholePass(benchmark::State& state) { pass(state, false, false); }
BENCHMARK(wholePass)->Unit(benchmark::kMillisecond)->UseRealTime();

void wholePassToFile(benchmark::State& state) { pass(state, true, false); }
BENCHMARK(wholePassToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void wholePassToFileThreaded(benchmark::State& state) { pass(state, true, true); }
BENCHMARK(wholePassToFileThreaded)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
