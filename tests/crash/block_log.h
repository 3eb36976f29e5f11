// The block log: what a filesystem sent to its disk, in the order the disk
// saw it. The logger writes it; the crash states are built from it.
//
// A log is a sequence of records, each a Record followed by its bytes:
//   kWrite  the bytes written at offset (size of them)
//   kZero   size bytes made zero at offset (a discard or a write of zeros),
//           no bytes follow
//   kFlush  the disk's cache flushed: every write before it is durable
//   kMark   a note of the test's own, its text (size bytes) following
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace veskor::crash {

enum class Kind : std::uint32_t { kWrite = 1, kZero = 2, kFlush = 3, kMark = 4 };

struct Record {
  Kind kind;
  std::uint32_t reserved;
  std::uint64_t offset;
  std::uint64_t size;
};

// A record as read back, its bytes (or a mark's text) inside the log.
struct Entry {
  Kind kind;
  std::uint64_t offset;
  std::uint64_t size;
  const char* bytes;  // kWrite and kMark: in the mapped log
  std::string text() const { return {bytes, size}; }
};

// The whole log, mapped.
class Log {
 public:
  // Empty entries() and a message in error() when the log cannot be read
  // or ends inside a record.
  explicit Log(const std::string& path);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const std::vector<Entry>& entries() const { return all; }
  const std::string& error() const { return failure; }

 private:
  void* mapped = nullptr;
  std::size_t length = 0;
  std::vector<Entry> all;
  std::string failure;
};

}  // namespace veskor::crash
