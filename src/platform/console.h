// The console stream: standard output in text mode; and what else the
// program says, on standard error or as it is.
//
// On a terminal every message goes out at once, so the operator sees a
// countdown tick; the echo of the converted lines goes out with the next
// message, the report of the flush, a flush's lines in one write instead
// of a write for each. Into a file or a pipe the text is gathered into
// large blocks, and exitProcess writes out whatever is left.
//
// During the pass the output may be held for the temporary file: the DOS
// program showed what it printed after a write of that file only once the
// write had succeeded, and the file is now written later, in blocks
// (BlockWriter). Held output shows as soon as the file holds what it waits
// for, once its block is full: on a terminal the echo comes in bursts of
// a flush's lines at most. When a write fails, the output that waited for
// it is dropped, so that the console shows what the DOS program's showed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/line_vectors.h"
#include "platform/text_stream.h"

namespace veskor::platform {

class Console {
 public:
  Console& operator<<(const char* text);
  Console& operator<<(int number);
  Console& operator<<(unsigned number);
  Console& operator<<(long number);
  Console& operator<<(unsigned long number);

  void write(const char* data, std::size_t size);
  // Writes a chunk from the line input, whose only possible line feed is
  // its last byte; it needs no search for more. The echo: it goes out with
  // the next message, on a terminal too.
  void writeLine(PaddedLine line) {
    if (discarded()) return;
    // The usual chunk, translated as a whole line (what that carries past
    // the text lies in the room behind the buffer at most).
    const std::size_t size = line.length();
    if (size > 0 && line.whole() && kBufferSize - pendingSize >= size + 1) {
      pendingSize += lineToDiskText(line, pending + pendingSize);
      return;
    }
    writeLineSlowly(line.data(), size);
  }
  // Writes out what is pending, less what is held.
  void flush();

  // Output from now on shows only once the file of stream holds offset
  // bytes of it.
  void holdUntil(TextStream& stream, std::uint64_t offset);
  // Output held for bytes that the file holds shows, and the rest, which
  // waited for writes that failed, is dropped; nothing is held from then on.
  void endHold();

 private:
  void insertionDone();
  // True when standard output is the null device: nothing is built for it.
  // What the program prints there can never be seen, nor fail.
  bool discarded() {
    if (!outputKnown) learnOutput();
    return output == OutputKind::kNullDevice;
  }
  [[gnu::noinline]] void learnOutput();
  // writeLine for a chunk too long for a whole line, or a buffer too full.
  [[gnu::noinline]] void writeLineSlowly(const char* line, std::size_t size);
  void put(const char* text, std::size_t size);
  // Makes room for size bytes: writes out what may be written and, when
  // held output fills the buffer, has the file written as far as it goes.
  void makeRoom(std::size_t size);
  // The pending bytes that may be written now: those before the first
  // hold whose offset the file does not hold yet.
  std::size_t shown();

  // Large enough that the output held for the block being filled, about
  // one flush of the updater's echoes, is a small share of it.
  static constexpr std::size_t kBufferSize = std::size_t{2} << 16;
  // Translated text not yet written, and room behind it for what a whole
  // line carries past its text.
  char pending[kBufferSize + kLineWhole];
  std::size_t pendingSize = 0;
  bool outputKnown = false;
  OutputKind output = OutputKind::kOther;  // where standard output goes, once known

  // Output from byte `from` on (counted from the console's start) waits
  // until the file holds `offset` bytes; holds in the order they began, in
  // a ring. There is one for each DOS write whose bytes are not written
  // yet: at most the blocks on their way and the one being filled hold, in
  // whole 512-byte buffers.
  struct Hold {
    std::uint64_t from;
    std::uint64_t offset;
  };
  static constexpr std::size_t kHolds = (BlockWriter::kBlocks + 1) * BlockWriter::kBlockSize / 512 + 1;
  const Hold& firstHold() const { return holds[firstAt]; }
  Hold holds[kHolds] = {};
  std::size_t firstAt = 0;
  std::size_t holdCount = 0;
  TextStream* heldFor = nullptr;
  std::uint64_t pendingFrom = 0;  // the byte that pending starts with, counted so
};

Console& console();

// Writes "PREFIX: TEXT\n" unbuffered on standard error, TEXT being the
// current error number's, after what the console holds.
void errorDescription(const char* prefix);
// Writes text as it is, without text mode, to standard output or standard
// error (kStandardOutput, kStandardError), after what the console holds:
// the help and the version read as any Unix program's.
void writeAsIs(int fd, const char* text);
// Writes "veskor: LISTING: REASON\n" as it is on standard error, after
// what the console holds: the one line a failed listing leaves there, for
// a log or a mail to be searched. reason is this program's own text, or
// errorText() for the system's; in parts, they are joined as they are
// ({"writing data to ", file, ": ", errorText()}). A line too long for the
// buffer is cut short, but ends all the same.
void reportWhy(const char* listing, const char* reason);
void reportWhy(const char* listing, std::initializer_list<const char*> reason);

}  // namespace veskor::platform
