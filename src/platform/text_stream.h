// Text-mode streams over file handles, as DOS gave them to programs.
//
// Reading drops every carriage return and ends for good at the first
// Ctrl-Z; writing puts a carriage return before every line feed. Both
// directions work a block at a time, so that a pass over a large listing
// costs a few system calls per 64 KiB, and a line a few vector steps. A
// long output is started on its way to the disk as it is written, so that
// the final sync finds little left to do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"
#include "platform/line_vectors.h"

namespace veskor::platform {

class TextStream {
 public:
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  // Line input: up to size - 1 bytes, up to and including the first line
  // feed, zero-terminated. Returns the length, or -1 when no byte was left
  // or the read failed.
  long getLine(char* line, std::size_t size);
  // True once a read of the file has failed.
  bool readFailed() const { return readError; }

  // Text output; false once a write of the file has failed. The file
  // gets the output in whole 512-byte buffers, the rest at flush or close.
  bool write(const char* data, std::size_t size);
  // Hands the pending output to the file.
  bool flush();

 private:
  friend TextStream* attachStream(Handle handle);
  friend bool closeStream(TextStream* stream);
  friend void closeAllStreams();
  explicit TextStream(Handle handle) : fd(handle) {}

  bool fill();
  // Everything getLine's fast path leaves: the first line of a block, a
  // line across two blocks, a lone CR, a Ctrl-Z, a chunk cut at the room,
  // the end of the listing. Kept apart so that the fast path stays small.
  [[gnu::noinline]] long getLineSlowly(char* line, std::size_t size);
  // Writes the first count bytes of the pending output and keeps the rest.
  void writeOut(std::size_t count);
  // Starts a background sync unless one is still going; collects the one
  // before it.
  void startBackgroundSync();
  // Waits for a background sync still going, and collects its outcome.
  void finishBackgroundSync();
  // For syncOutcome's answer (0 or -1, errno set): records a failure as a
  // write error, and says whether there was one.
  bool syncFailed(int outcome);

  static constexpr std::size_t kBlockSize = 65536;
  // Room for a whole output buffer of the updater (under 64 KiB) once
  // translated, even if every byte of it is a line feed, behind what is
  // left of the last 512 bytes: it goes in in one piece.
  static constexpr std::size_t kOutputSize = 2 * kBlockSize + 512;
  // Room behind the input block for the line input, which reads whole
  // vectors, up to kLineWhole bytes at a time.
  static constexpr std::size_t kScanRoom = kLineWhole;
  // Output written between two requests to start its writeback, and
  // between two background syncs of it.
  static constexpr std::uint64_t kWritebackStep = 4 << 20;
  static constexpr std::uint64_t kSyncStep = 16 << 20;
  // Output reaches the file as through the 512-byte buffer of a DOS stream.
  static constexpr std::size_t kDosBufferSize = 512;

  Handle fd;
  char* input = nullptr;   // read-ahead bytes as read; the line input drops the CRs
  std::size_t inPos = 0;   // next unread byte of input
  std::size_t inEnd = 0;   // end of the bytes in input (at a Ctrl-Z once it is met)
  bool inputOver = false;  // end of file or Ctrl-Z reached
  bool readError = false;
  char* output = nullptr;  // translated text not yet written
  std::size_t outEnd = 0;
  bool writeError = false;
  std::uint64_t written = 0;      // bytes handed to the file
  std::uint64_t writtenBack = 0;  // of those, the ones whose writeback was asked for
  std::uint64_t syncedTo = 0;     // bytes written when the last background sync began
  bool syncRunning = false;       // a background sync began and its outcome is unknown
  TextStream* next = nullptr;     // the list of open streams, for exitProcess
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

// Translates as much of text as surely fits behind the used bytes of a
// buffer of capacity bytes, even if every byte of it is a line feed, and
// moves text and size past it. Returns the bytes used now; as many as
// before when the buffer must be written out first. The one output path
// of the text streams and the console.
std::size_t appendDiskText(const char*& text, std::size_t& size, char* buffer, std::size_t used, std::size_t capacity);

}  // namespace veskor::platform
