// Micro-benchmarks of the conversion's inner work, in MB/s, for catching
// regressions: the lowercasing, the text-mode line input, and the whole
// pass over a listing in the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/conversion.h"
#include "listing/listing_rules.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/text_stream.h"
#include "support/fake_system.h"
#include "updater/update_file.h"

namespace {

std::string sampleListing(std::size_t size) {
  std::string text = "FILES FOR THE BENCHMARK AREA\r\n";
  char line[160];
  for (int i = 0; text.size() < size; ++i) {
    std::snprintf(line, sizeof line, "F%07d.ZIP %8d  01-02-93  A DESCRIPTION OF FILE %d IN CAPITALS\r\n", i, i, i);
    text += line;
    if (i % 2 == 0) text += "                               | A CONTINUATION LINE FOR IT\r\n";
  }
  return text;
}

// A directory of the benchmark's own, with the listing written into it.
struct Workspace {
  explicit Workspace(const std::string& listing) {
    char name[] = "/tmp/veskor-bench-XXXXXX";
    dir = mkdtemp(name);
    if (chdir(dir.c_str()) != 0) std::abort();
    std::FILE* file = std::fopen("DIR1", "wb");
    std::fwrite(listing.data(), 1, listing.size(), file);
    std::fclose(file);
  }
  ~Workspace() {
    if (std::system(("rm -rf " + dir).c_str()) != 0) std::perror("rm");
  }
  std::string dir;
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
        veskor::platform::openShared("DIR1", veskor::platform::Access::kReadOnly, veskor::platform::Sharing::kDenyNone,
                                     veskor::platform::Creation::kNever);
    veskor::platform::TextStream* stream = veskor::platform::attachStream(handle);
    long lines = 0;
    while (stream->getLine(line, sizeof line) >= 0) ++lines;
    benchmark::DoNotOptimize(lines);
    veskor::platform::closeStream(stream);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(listing.size()));
}
BENCHMARK(lineInput)->Unit(benchmark::kMillisecond);

// The pass as the program runs it, less the final sync and the renames;
// the console echo is counted, and dropped.
void wholePass(benchmark::State& state) {
  const std::string listing = sampleListing(16 << 20);
  Workspace workspace(listing);
  veskor::testing::FakeSystem fake;
  fake.capture = true;
  for (auto _ : state) {
    veskor::platform::resetRunState();
    veskor::entrySeen = 0;
    std::string temp;
    {
      veskor::UpdateFile updater("DIR1", veskor::UpdateFile::kOpenWaiting, nullptr);
      veskor::runPass(updater);
      updater.flush();
      temp = updater.tempName();
    }
    veskor::platform::console().flush();
    fake.out.clear();
    unlink(temp.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(listing.size()));
}
BENCHMARK(wholePass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
