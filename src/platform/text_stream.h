// Text-mode streams over file handles, as DOS gave them to programs.
//
// Reading drops every carriage return and ends for good at the first
// Ctrl-Z; writing puts a carriage return before every line feed. Both
// directions work a block at a time, so that a pass over a large listing
// costs a few system calls per 64 KiB and no work per byte beyond a scan.
#pragma once

#include <cstddef>

#include "platform/dos.h"

namespace veskor::platform {

class TextStream {
 public:
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  // Line input: up to size - 1 bytes, up to and including the first line
  // feed, zero-terminated. Returns the length, or -1 when no byte was left
  // or the read failed.
  long getLine(char* line, std::size_t size);
  // Up to size bytes of text; 0 at the end or after a failure.
  std::size_t readBlock(char* data, std::size_t size);
  // True once a read of the file has failed.
  bool readFailed() const { return readError; }

  // Text output; false once a write of the file has failed.
  bool write(const char* data, std::size_t size);
  // Hands the pending output to the file.
  bool flush();

  Handle handle() const { return fd; }

 private:
  friend TextStream* attachStream(Handle handle);
  friend bool closeStream(TextStream* stream);
  friend void closeAllStreams();
  explicit TextStream(Handle handle) : fd(handle) {}

  bool fill();

  static constexpr std::size_t kBlockSize = 65536;

  Handle fd;
  char* input = nullptr;   // read-ahead text, CRs already dropped
  std::size_t inPos = 0;   // next unread byte of input
  std::size_t inEnd = 0;   // end of the text in input
  bool inputOver = false;  // end of file or Ctrl-Z reached
  bool readError = false;
  char* output = nullptr;  // translated text not yet written
  std::size_t outEnd = 0;
  bool writeError = false;
  TextStream* next = nullptr;  // the list of open streams, for exitProcess
};

// A text stream in mode "r+" on an open handle, or null when no stream or
// memory is left. The stream owns the handle from then on.
TextStream* attachStream(Handle handle);
// Writes out pending output, closes the handle and frees the stream.
// False when the output could not be written or the close failed.
bool closeStream(TextStream* stream);
// Closes every open stream, as the process exit does.
void closeAllStreams();

// Standard error in text mode, unbuffered: every write goes out at once.
class ErrorStream {
 public:
  void write(const char* data, std::size_t size);
};
ErrorStream& errorStream();

// Translates size bytes of text into out (room for 2 * size bytes): a CR
// before every LF. Returns the translated length.
std::size_t toDiskText(const char* text, std::size_t size, char* out);

}  // namespace veskor::platform
