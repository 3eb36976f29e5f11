// The console stream: standard output in text mode.
//
// On a terminal every insertion goes out at once, so the operator sees a
// countdown tick; into a file or a pipe the text is gathered into large
// blocks, and exitProcess writes out whatever is left.
#pragma once

#include <cstddef>
#include <cstdint>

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
  // its last byte; it needs no search for more. room: the bytes from line
  // on that may be read, at least size; with kLineWhole of them a short
  // chunk is copied as a whole line (copyLine).
  void writeLine(const char* line, std::size_t size, std::size_t room);
  void flush();

 private:
  void insertionDone();
  // writeLine for a chunk too long for copyLine, or a buffer too full.
  [[gnu::noinline]] void writeLineSlowly(const char* line, std::size_t size);
  void put(const char* text, std::size_t size);

  static constexpr std::size_t kBufferSize = 65536;
  // Translated text not yet written, and room behind it for what copyLine
  // carries past a line.
  char pending[kBufferSize + kLineWhole];
  std::size_t pendingSize = 0;
  int terminal = -1;  // 1 when standard output is a terminal; -1 until known
};

Console& console();

}  // namespace veskor::platform
