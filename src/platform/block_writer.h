// The text streams' output on its way to the file: whole blocks that end
// at 64 KiB boundaries of the file, written in order on a thread of their
// own while the pass reads and converts the next lines, so that a run
// takes about as long as the larger of the two instead of their sum.
//
// The DOS program wrote whole 512-byte buffers at every flush; such writes
// begin and end inside pages, and ext4 spends about half as much kernel
// time again on every byte of them. Here every write but the last ends on
// a boundary of the file's pages. When a failed write shows stays the DOS
// program's business, above this layer (the updater's write points, the
// console's held output): here a failure is recorded with the offset of
// the first byte that the file refused, and nothing more is written.
//
// The pass fills one block of its own, which stays in its processor's
// cache; a full block is copied past the caches into one of a few slots,
// from which the thread writes it. Written in place, a block would move
// between the two processors' caches, and every store of the pass into
// it would wait for the writer's processor to give its copy up: on the
// machine measured that made the pass's own work half as slow again, as
// much as the writes had cost it. Either side that has to wait looks for
// the other's next step for about a block's time before it sleeps (the
// spin in block_writer.cpp).
//
// Where a thread does not pay (a short output, one processor: the
// System's threadPays) or the System gives none (Windows, a scripted
// System in the tests, which numbers every call in one order), each block
// is written at once on the caller's thread when it is handed over, from
// the block the pass fills: the same calls at the same points of the
// output, in lockstep with the pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/files.h"
#include "platform/line_vectors.h"

namespace veskor::platform {

class BlockWriter {
 public:
  static constexpr std::size_t kBlockSize = 65536;
  // Room behind the block being filled for what the last put into it
  // carries past its end, a line of the line input and its CR LF, and for
  // the next line, which is read where it is to go; it goes on at the
  // start of the block once the block is handed over.
  static constexpr std::size_t kSpill = 128;
  // Slots for blocks being written while the next one fills.
  static constexpr int kBlocks = 3;
  // The storage that a writer is given: the block being filled with its
  // spill room, then the slots.
  static constexpr std::size_t kStorage = kBlockSize + kSpill + kBlocks * kBlockSize;
  static constexpr std::uint64_t kNothingRefused = UINT64_MAX;

  // storage holds kStorage bytes and outlives the writer.
  BlockWriter(Handle handle, char* storage) : fd(handle), blocks(storage) {}
  ~BlockWriter() { finish(); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // The writer's own block to fill, which has room for kBlockSize + kSpill
  // bytes.
  char* block() const { return blocks; }
  // Hands size bytes at data to the file, once a slot is free for them;
  // data may be filled again when it returns.
  void hand(const char* data, std::size_t size);
  // Waits until every block handed over is written, or refused.
  void drain();
  // drain, then the end of the thread.
  void finish();

  // The output's size, about: whether a thread writes it is decided from
  // that (System::threadPays). Unknown, it is taken to be long.
  void expect(std::uint64_t bytes) { expected = bytes; }

  // Bytes that the file holds: every block up to there has been written.
  std::uint64_t holds() const { return held.load(std::memory_order_acquire); }
  // The offset of the first byte that the file refused, or kNothingRefused;
  // with it, the errno value of the failure.
  std::uint64_t refusedAt() const { return refused.load(std::memory_order_acquire); }
  int refusal() const { return refusalError.load(std::memory_order_relaxed); }

 private:
  static void run(void* writer) { static_cast<BlockWriter*>(writer)->work(); }
  // The thread's loop: the blocks handed over, in order, until finish.
  void work();
  // Wakes the thread if it sleeps.
  void wakeWorker();
  // The slots the thread writes from, behind the block being filled, 16-byte
  // aligned when the storage is.
  char* slots() const { return blocks + kBlockSize + kSpill; }
  // Waits until count blocks are done.
  void waitForDone(std::uint64_t count);
  // One block into the file, and the hints for the disk that follow it.
  void write(const char* data, std::size_t size);
  void refuse(std::uint64_t at, int error);

  // Output written between two requests to start its writeback.
  static constexpr std::uint64_t kWritebackStep = 4 << 20;

  const Handle fd;
  char* const blocks;

  // Blocks handed over and blocks done, counted from the start: the size
  // of a block is set before it counts as handed over. Either side that
  // has to wait sleeps, and says so; the other wakes it under the mutex,
  // not for every block: each wake-up costs both sides, and may move the
  // woken thread onto the waker's processor, where the two would take
  // turns instead of working side by side.
  static constexpr std::uint64_t kWakeAt = (kBlocks + 1) / 2;
  static constexpr std::uint64_t kNobodyWaits = UINT64_MAX;
  std::atomic<std::uint64_t> handed{0};
  std::atomic<std::uint64_t> done{0};
  std::size_t sizes[kBlocks] = {};
  std::mutex mutex;
  std::condition_variable workWaiting;  // the thread waits for a block
  std::condition_variable blockDone;    // the caller waits for blocks to be done
  std::atomic<bool> workerAsleep{false};
  std::atomic<std::uint64_t> callerWaitsFor{kNobodyWaits};  // the count of blocks done it waits for
  std::atomic<bool> stopping{false};                        // finish: the thread ends once every block is done
  // Decided at the first block after the start or a finish: whether a
  // thread writes the blocks, or the caller as it hands them over.
  enum class Mode { kUndecided, kThreaded, kLockstep };
  Mode mode = Mode::kUndecided;
  std::uint64_t expected = UINT64_MAX;

  // The writes' own state, touched only by whichever thread writes.
  std::uint64_t written = 0;      // bytes handed to the file
  std::uint64_t writtenBack = 0;  // of those, the ones whose writeback was asked for

  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> refused{kNothingRefused};
  std::atomic<int> refusalError{0};
};

}  // namespace veskor::platform
