// block_logger IMAGE LOG MOUNTPOINT: serves the image file IMAGE over FUSE
// as MOUNTPOINT/disk, for a loop device in direct-I/O mode to put a
// filesystem on. Every write is applied to the image and appended to LOG
// with its bytes, every discard or write of zeros too, every fsync of the
// disk (the loop device's flush of its write cache) as a flush, and every
// write to MOUNTPOINT/marks as a mark with the written text: the test's
// own notes (start, exit, synced) in their place among the writes.
//
// Requests are handled one at a time (-s), so the log's order is the
// order in which the disk took them. Runs in the foreground until
// MOUNTPOINT is unmounted; the log is complete once it has ended.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "crash/block_log.h"

namespace {

using veskor::crash::Kind;
using veskor::crash::Record;

int image = -1;
off_t imageSize = 0;
std::FILE* logFile = nullptr;
bool logFailed = false;  // a record could not be written: the log is useless

constexpr char kDisk[] = "/disk";
constexpr char kMarks[] = "/marks";

void append(Kind kind, off_t offset, std::size_t size, const char* bytes) {
  const Record record = {kind, 0, static_cast<std::uint64_t>(offset), size};
  if (std::fwrite(&record, sizeof record, 1, logFile) != 1) logFailed = true;
  if (bytes != nullptr && size > 0 && std::fwrite(bytes, size, 1, logFile) != 1) logFailed = true;
}

int getattr(const char* path, struct stat* status, fuse_file_info* /*file*/) {
  std::memset(status, 0, sizeof *status);
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
  } else if (std::strcmp(path, kDisk) == 0) {
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    status->st_size = imageSize;
    status->st_blksize = 4096;
  } else if (std::strcmp(path, kMarks) == 0) {
    status->st_mode = S_IFREG | 0200;
    status->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info* /*file*/,
            fuse_readdir_flags /*flags*/) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  for (const char* name : {".", "..", kDisk + 1, kMarks + 1}) fill(buffer, name, nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int open(const char* path, fuse_file_info* file) {
  if (std::strcmp(path, kDisk) != 0 && std::strcmp(path, kMarks) != 0) return -ENOENT;
  // Straight to us, never through the page cache: each write as the loop
  // device sent it.
  file->direct_io = 1;
  return 0;
}

int truncate(const char* path, off_t size, fuse_file_info* /*file*/) {
  // The marks file is opened with O_TRUNC by a shell's redirection.
  if (std::strcmp(path, kMarks) == 0) return 0;
  return size == imageSize ? 0 : -EPERM;
}

int read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* /*file*/) {
  if (std::strcmp(path, kDisk) != 0) return 0;
  const ssize_t got = pread(image, buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int write(const char* path, const char* bytes, std::size_t size, off_t offset, fuse_file_info* /*file*/) {
  if (std::strcmp(path, kMarks) == 0) {
    std::size_t text = size;
    while (text > 0 && bytes[text - 1] == '\n') --text;
    append(Kind::kMark, 0, text, bytes);
    return static_cast<int>(size);
  }
  if (offset < 0 || offset + static_cast<off_t>(size) > imageSize) return -ENOSPC;
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = pwrite(image, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (put < 0) return -errno;
    done += static_cast<std::size_t>(put);
  }
  append(Kind::kWrite, offset, size, bytes);
  return static_cast<int>(size);
}

int fsync(const char* path, int /*dataOnly*/, fuse_file_info* /*file*/) {
  if (std::strcmp(path, kDisk) == 0) append(Kind::kFlush, 0, 0, nullptr);
  return 0;
}

// A discard or a write of zeros reaches the file as a hole punched or a
// range zeroed: either way those bytes read as zeros from then on.
int fallocate(const char* path, int mode, off_t offset, off_t size, fuse_file_info* /*file*/) {
  if (std::strcmp(path, kDisk) != 0) return -EOPNOTSUPP;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return -EOPNOTSUPP;
  if (offset < 0 || offset + size > imageSize) return -EINVAL;
  if (::fallocate(image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, size) != 0) return -errno;
  append(Kind::kZero, offset, static_cast<std::size_t>(size), nullptr);
  return 0;
}

// Writes of up to 1 MiB come whole, as the loop device sent them, where
// the kernel allows it.
void* init(fuse_conn_info* connection, fuse_config* config) {
  connection->max_write = 1 << 20;
  config->direct_io = 1;
  return nullptr;
}

void destroy(void* /*data*/) {
  if (std::fclose(logFile) != 0) logFailed = true;
  logFile = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: block_logger IMAGE LOG MOUNTPOINT\n");
    return 2;
  }
  image = ::open(argv[1], O_RDWR);
  struct stat status;
  if (image < 0 || fstat(image, &status) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  imageSize = status.st_size;
  logFile = std::fopen(argv[2], "wbx");
  if (logFile == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  static char logBuffer[1 << 20];
  std::setvbuf(logFile, logBuffer, _IOFBF, sizeof logBuffer);

  fuse_operations operations = {};
  operations.getattr = getattr;
  operations.readdir = readdir;
  operations.open = open;
  operations.truncate = truncate;
  operations.read = read;
  operations.write = write;
  operations.fsync = fsync;
  operations.fallocate = fallocate;
  operations.init = init;
  operations.destroy = destroy;
  std::string program = argv[0];
  std::string mountPoint = argv[3];
  std::string foreground = "-f";
  std::string single = "-s";
  char* words[] = {program.data(), foreground.data(), single.data(), mountPoint.data()};
  const int served = fuse_main(4, words, &operations, nullptr);
  if (logFailed) {
    std::fprintf(stderr, "block_logger: writing %s failed\n", argv[2]);
    return 1;
  }
  return served;
}
