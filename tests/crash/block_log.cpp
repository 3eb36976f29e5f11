// The block log, read back.
#include "crash/block_log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veskor::crash {

Log::Log(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    failure = path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  length = static_cast<std::size_t>(status.st_size);
  // Mapping zero bytes would fail, so an empty file gives no entries and no error.
  if (length > 0) {
    mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      mapped = nullptr;
      failure = path + ": " + std::strerror(errno);
    }
  }
  close(fd);
  if (mapped == nullptr) return;
  const char* const start = static_cast<const char*>(mapped);
  for (std::size_t at = 0; at < length;) {
    Record record;
    if (length - at < sizeof record) {
      failure = path + ": ends inside a record";
      break;
    }
    // Records are packed without padding: after a 5-byte mark at 0 the next one starts at 24 + 5 =
    // 29, unaligned, hence the copy.
    std::memcpy(&record, start + at, sizeof record);
    at += sizeof record;
    const bool carries = record.kind == Kind::kWrite || record.kind == Kind::kMark;
    // Compared with the bytes left, because at + record.size could wrap around for a huge size.
    if (carries && length - at < record.size) {
      failure = path + ": ends inside a record's bytes";
      break;
    }
    all.push_back({record.kind, record.offset, record.size, start + at});
    if (carries) at += record.size;
  }
  // A cut-off tail drops the records before it too: callers get the whole log or nothing.
  if (!failure.empty()) all.clear();
}

// Entry::bytes points into this mapping, so no copied Entry may be read after this.
Log::~Log() {
  if (mapped != nullptr) munmap(mapped, length);
}

}  // namespace veskor::crash
