// The console stream: standard output in text mode; and what else the
// program says, on standard error or as it is.
//
// On a terminal every insertion goes out at once, so the operator sees a
// countdown tick; into a file or a pipe the text is gathered into large
// blocks, and exitProcess writes out whatever is left.
#pragma once

#include <cstddef>
#include <cstdint>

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
  // its last byte; it needs no search for more.
  void writeLine(PaddedLine line);
  void flush();

 private:
  void insertionDone();
  // writeLine for a chunk too long for a whole line, or a buffer too full.
  [[gnu::noinline]] void writeLineSlowly(const char* line, std::size_t size);
  void put(const char* text, std::size_t size);

  static constexpr std::size_t kBufferSize = 65536;
  // Translated text not yet written, and room behind it for what a whole
  // line carries past its text.
  char pending[kBufferSize + kLineWhole];
  std::size_t pendingSize = 0;
  int terminal = -1;  // 1 when standard output is a terminal; -1 until known
};

Console& console();

// Writes "PREFIX: TEXT\n" unbuffered on standard error, TEXT being the
// current error number's, after what the console holds.
void errorDescription(const char* prefix);
// Writes text as it is, without text mode, to standard output or standard
// error (kStandardOutput, kStandardError), after what the console holds:
// the help and the version read as any Unix program's.
void writeAsIs(int fd, const char* text);

}  // namespace veskor::platform
