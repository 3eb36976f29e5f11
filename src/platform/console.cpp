// The console stream.
//
//   the buffer and its room           put, makeRoom, shown
//   echo held for blocks on their     holdUntil, endHold, insertionDone
//   way to the file
//   writes                            write, writeLineSlowly, the << operators,
//                                     flush
//   standard error                    errorDescription, writeAsIs, reportWhy
#include "platform/console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text_stream.h"

namespace veskor::platform {

Console& console() {
  static Console stream;
  return stream;
}

void Console::put(const char* text, std::size_t size) {
  if (discarded()) return;
  while (size > 0) {
    const std::size_t before = pendingSize;
    pendingSize = appendDiskText(text, size, pending, pendingSize, kBufferSize);
    if (pendingSize == before) makeRoom(2);
  }
}

void Console::makeRoom(std::size_t size) {
  flush();
  // Output held for blocks on their way to the file fills half the
  // buffer or more, as when the disk is slower than the pass: they are
  // waited for, so that what flush moves up stays small.
  if (holdCount > 0 && pendingSize > kBufferSize / 2) {
    heldFor->waitForBlocks();
    flush();
  }
  if (kBufferSize - pendingSize >= size) return;
  // All of it is held for the block being filled: it goes to the file as
  // far as it is filled, and what the output then still waits for waits
  // for writes that failed, and goes. The console changes where a block
  // ends only from what the output holds once every block handed over is
  // written: the same with a thread as without.
  heldFor->drain();
  flush();
  if (kBufferSize - pendingSize >= size) return;
  pendingSize = static_cast<std::size_t>(firstHold().from - pendingFrom);
}

std::size_t Console::shown() {
  if (holdCount == 0) return pendingSize;
  const std::uint64_t holding = heldFor->holds();
  while (holdCount > 0 && firstHold().offset <= holding) {
    firstAt = (firstAt + 1) % kHolds;
    --holdCount;
  }
  return holdCount == 0 ? pendingSize : static_cast<std::size_t>(firstHold().from - pendingFrom);
}

void Console::holdUntil(TextStream& stream, std::uint64_t offset) {
  heldFor = &stream;
  if (offset <= stream.holds()) return;
  // Holds whose bytes the file has meanwhile go first, so that those left
  // are only for writes still on their way: without a console flush in
  // between, as on a listing that echoes little, they would pile up.
  shown();
  const std::uint64_t from = pendingFrom + pendingSize;
  if (holdCount > 0) {
    Hold& last = holds[(firstAt + holdCount - 1) % kHolds];
    // Nothing came since the last hold began: it waits for more.
    if (last.from == from) {
      last.offset = offset;
      return;
    }
    if (last.offset == offset) return;
  }
  // Never more than the writes on their way, each of whole 512-byte
  // buffers (kHolds); should more come all the same, the file is written
  // as far as the output goes first, and what still waits then waits for
  // writes that failed, as what follows does.
  if (holdCount == kHolds) {
    stream.drain();
    shown();
    if (holdCount > 0 || offset <= stream.holds()) return;
  }
  holds[(firstAt + holdCount++) % kHolds] = {from, offset};
}

void Console::endHold() {
  if (heldFor == nullptr) return;
  pendingSize = shown();
  holdCount = 0;
  heldFor = nullptr;
  insertionDone();
}

void Console::learnOutput() {
  output = system().outputKind(kStandardOutput);
  outputKnown = true;
}

void Console::insertionDone() {
  if (!outputKnown) learnOutput();
  if (output == OutputKind::kTerminal) flush();
}

void Console::write(const char* data, std::size_t size) {
  put(data, size);
  insertionDone();
}

void Console::writeLineSlowly(const char* line, std::size_t size) {
  if (size + 1 > kBufferSize) {
    write(line, size);
    return;
  }
  if (kBufferSize - pendingSize < size + 1) makeRoom(size + 1);
  const bool ended = size > 0 && line[size - 1] == '\n';
  const std::size_t text = ended ? size - 1 : size;
  std::memcpy(pending + pendingSize, line, text);
  pendingSize += text;
  if (ended) {
    pending[pendingSize++] = '\r';
    pending[pendingSize++] = '\n';
  }
}

Console& Console::operator<<(const char* text) {
  write(text, std::strlen(text));
  return *this;
}

Console& Console::operator<<(int number) { return *this << static_cast<long>(number); }
Console& Console::operator<<(unsigned number) { return *this << static_cast<unsigned long>(number); }

Console& Console::operator<<(long number) {
  char digits[24];
  const int length = std::snprintf(digits, sizeof digits, "%ld", number);
  write(digits, static_cast<std::size_t>(length));
  return *this;
}

Console& Console::operator<<(unsigned long number) {
  char digits[24];
  const int length = std::snprintf(digits, sizeof digits, "%lu", number);
  write(digits, static_cast<std::size_t>(length));
  return *this;
}

void Console::flush() {
  const std::size_t ready = shown();
  // Progress that cannot be shown must not stop the conversion: a failed
  // console write is dropped, and the listing is handled all the same.
  if (ready > 0) {
    const KeepError keep;
    writeHandle(kStandardOutput, pending, ready);
  }
  pendingSize -= ready;
  std::memmove(pending, pending + ready, pendingSize);
  pendingFrom += ready;
}

void errorDescription(const char* prefix) {
  // The console may hold buffered text that belongs before this line.
  console().flush();
  errorStream().write(prefix, std::strlen(prefix));
  errorStream().write(": ", 2);
  const char* text = errorText();
  errorStream().write(text, std::strlen(text));
  errorStream().write("\n", 1);
}

void writeAsIs(int fd, const char* text) {
  console().flush();
  const KeepError keep;
  writeHandle(fd, text, std::strlen(text));
}

void reportWhy(const char* listing, const char* reason) { reportWhy(listing, {reason}); }

void reportWhy(const char* listing, std::initializer_list<const char*> reason) {
  console().flush();
  const KeepError keep;
  // Room for the listing's name and a file's, and the words around them.
  char line[2 * kNameSize + 256];
  std::size_t length = 0;
  const auto append = [&](const char* text) {
    // The last byte is kept for the line end.
    const std::size_t size = std::min(std::strlen(text), sizeof line - 1 - length);
    std::copy_n(text, size, line + length);
    length += size;
  };
  append("veskor: ");
  append(listing);
  append(": ");
  for (const char* part : reason) append(part);
  line[length++] = '\n';
  writeHandle(kStandardError, line, length);
}

}  // namespace veskor::platform
