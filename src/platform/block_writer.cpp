// The text streams' block writer.
#include "platform/block_writer.h"

#include <cerrno>
#include <cstring>

#include <chrono>

#include "platform/line_vectors.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/system.h"

namespace veskor::platform {

namespace {

// How long either side looks for the other's next step before it sleeps:
// about a block's time. A thread woken here may take 50 microseconds and
// more to run again, as long as the other takes for a block or two, so
// that two sides that slept by turns would take turns instead of working
// side by side.
constexpr auto kSpin = std::chrono::microseconds(100);

template <typename Ready>
bool spinUntil(Ready ready) {
  if (ready()) return true;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned turn = 1;; ++turn) {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
    if (ready()) return true;
    if (turn % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace

void BlockWriter::hand(const char* data, std::size_t size) {
  // The second whole block starts the thread, when it pays and the System
  // gives one.
  if (mode == Mode::kUndecided && size == kBlockSize && handed.load(std::memory_order_relaxed) > 0) {
    mode = system().threadPays(expected) && system().startThread(run, this) == 0 ? Mode::kThreaded : Mode::kLockstep;
  }
  const std::uint64_t next = handed.load(std::memory_order_relaxed) + 1;
  if (mode != Mode::kThreaded) {
    write(data, size);
    handed.store(next, std::memory_order_relaxed);
    done.store(next, std::memory_order_relaxed);
    return;
  }
  // The slot is free once the block that used it last is done.
  if (next > kBlocks && next - 1 - done.load() == kBlocks) waitForDone(next - kBlocks - 1 + kWakeAt);
  const std::size_t at = static_cast<std::size_t>((next - 1) % kBlocks);
  // Past the caches: the pass's thread never holds the slots' bytes, so
  // that its stores never wait for the writer's processor to give up a
  // copy of them.
  copyPastCaches(slots() + at * kBlockSize, data, size);
  sizes[at] = size;
  handed.store(next);
  if (next - done.load() >= kWakeAt) wakeWorker();
}

void BlockWriter::wakeWorker() {
  if (!workerAsleep.load()) return;
  const std::lock_guard<std::mutex> lock(mutex);
  workWaiting.notify_one();
}

void BlockWriter::waitForDone(std::uint64_t count) {
  wakeWorker();
  if (spinUntil([&] { return done.load() >= count; })) return;
  std::unique_lock<std::mutex> lock(mutex);
  callerWaitsFor.store(count);
  blockDone.wait(lock, [&] { return done.load() >= count; });
  callerWaitsFor.store(kNobodyWaits);
}

void BlockWriter::drain() {
  if (mode == Mode::kThreaded) waitForDone(handed.load(std::memory_order_relaxed));
}

void BlockWriter::finish() {
  if (mode == Mode::kThreaded) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopping.store(true);
      workWaiting.notify_one();
    }
    system().joinThread();
    stopping.store(false);
  }
  // A later block decides again.
  mode = Mode::kUndecided;
}

void BlockWriter::work() {
  for (std::uint64_t next = done.load(std::memory_order_relaxed);; ++next) {
    if (!spinUntil([&] { return handed.load() > next || stopping.load(); })) {
      std::unique_lock<std::mutex> lock(mutex);
      workerAsleep.store(true);
      workWaiting.wait(lock, [&] { return handed.load() > next || stopping.load(); });
      workerAsleep.store(false);
    }
    // Stopped once every block is done.
    if (handed.load() == next) return;
    const std::size_t at = static_cast<std::size_t>(next % kBlocks);
    write(slots() + at * kBlockSize, sizes[at]);
    done.store(next + 1);
    if (next + 1 >= callerWaitsFor.load()) {
      const std::lock_guard<std::mutex> lock(mutex);
      blockDone.notify_one();
    }
  }
}

void BlockWriter::write(const char* data, std::size_t size) {
  // After a refusal nothing more is written: the file ends where it
  // failed, as the DOS program's did.
  if (refusedAt() != kNothingRefused) return;
  int error = 0;
  const std::size_t put = writeAll(fd, data, size, &error);
  if (put < size) {
    refuse(written + put, error);
    held.store(written + put, std::memory_order_release);
    return;
  }
  written += size;
  // The disk starts on what is written while the pass goes on, instead
  // of all of it at the final sync (a fifth of a 200 MiB run's time, on
  // the machine of docs/performance.md). Only a hint: the final sync
  // decides, and a failure shows there, in one place whatever the timing;
  // syncs of the data in the background bought nothing measurable.
  if (written - writtenBack >= kWritebackStep) {
    system().startWriteback(fd, static_cast<std::int64_t>(writtenBack),
                            static_cast<std::int64_t>(written - writtenBack));
    writtenBack = written;
  }
  held.store(written, std::memory_order_release);
}

void BlockWriter::refuse(std::uint64_t at, int error) {
  refusalError.store(error, std::memory_order_relaxed);
  refused.store(at, std::memory_order_release);
}

}  // namespace veskor::platform
