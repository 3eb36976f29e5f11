// Text-mode streams over file handles, as DOS gave them to programs.
//
// Reading drops every carriage return and ends for good at the first
// Ctrl-Z; writing puts a carriage return before every line feed. Both
// directions work a block at a time, so that a pass over a large listing
// costs a few system calls per 64 KiB, and a line a few vector steps. The
// output reaches the file in whole blocks that end at 64 KiB boundaries of
// the file, written beside the pass (BlockWriter), and a long output is
// started on its way to the disk as it is written, so that the final sync
// finds little left to do.
//
// A listing whose text needs no translation (CR LF line ends, no lone CR,
// no Ctrl-Z) comes out byte for byte where it went in, lowercasing apart:
// such text is read straight into the output's blocks, converted where it
// lies and handed to the file from there (readInPlace). The first line
// that needs translating ends that for the rest of the stream, and the
// text goes its usual way from there on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/block_writer.h"
#include "platform/files.h"
#include "platform/line_vectors.h"

namespace veskor::platform {

// What a stream is for: it gets the storage of that direction only.
enum class StreamUse { kReading, kWriting };

class TextStream {
 public:
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  // Line input: up to size - 1 bytes, up to and including the first line
  // feed, zero-terminated. Returns the length, or -1 when no byte was left
  // or the read failed.
  [[gnu::always_inline]] long getLine(char* line, std::size_t size) {
    // Read in place, the line lies at line already: the common one, at
    // most kLineWhole bytes and ended by CR LF within what was read, is
    // only ended there, as the line input ends it (an LF and the
    // terminator where its CR and LF were, which putRoom puts back).
    if (target != nullptr) {
      if (size > kLineWhole + 1 && inPos < inEnd) {
        char* from = input + inPos;
        const std::size_t stop = from == nextLine ? nextStop : findLineEnd(from);
        if (stop + 1 < inEnd - inPos && from[stop] == '\r' && from[stop + 1] == '\n') {
          // The next line is looked at now, before this one's stores: its
          // loads would otherwise meet the stores past this line's end in
          // part, and wait for them.
          nextLine = from + stop + 2;
          nextStop = findLineEnd(nextLine);
          endLine(from, from, stop);
          inPos += stop + 2;
          return static_cast<long>(stop + 1);
        }
      }
      return getLineSlowly(line, size);
    }
    // The common line: whole in the block, at most kLineWhole bytes, ended
    // by LF or CR LF (takeLine).
    if (size >= kLineWhole && inPos < inEnd) {
      std::size_t length = 0;
      const std::size_t used = takeLine(input + inPos, inEnd - inPos, size, line, &length);
      if (used != 0) {
        inPos += used;
        return static_cast<long>(length);
      }
    }
    return getLineSlowly(line, size);
  }
  // True once a read of the file has failed.
  bool readFailed() const { return readError; }

  // Text output goes in through the line room. The file gets it in whole
  // blocks up to 64 KiB boundaries of the file, the rest at drain, flush
  // or close.
  //
  // Room for a line (kLineRoom bytes) where the output goes on: a chunk
  // that the line input puts there is converted where it lies and goes
  // into the output as it is, with no copy. The room moves when the
  // output does (drain), and a chunk put into it moves with it.
  static constexpr std::size_t kLineRoom = 120;
  char* lineRoom() const { return out + outEnd; }
  // Puts the chunk of length bytes that lies in lineRoom into the output,
  // in text mode: its only possible line feed is its last byte.
  void putRoom(std::size_t length) {
    char* line = out + outEnd;
    const bool ended = line[length - 1] == '\n';
    // Past the text, as free space, unless the chunk ends in a line feed.
    line[length] = '\n';
    if (ended) line[length - 1] = '\r';
    outEnd += length + (ended ? 1 : 0);
    if (outEnd >= outRoom) passBlock();
  }
  // The output will be about bytes long: what decides whether it is
  // written on a thread of its own.
  void expectOutput(std::uint64_t bytes) { writer.expect(bytes); }
  // Bytes of output so far, as the file gets them: the offset that the
  // next one will have.
  std::uint64_t put() const { return outStart + outEnd; }
  // Bytes of output that the file holds: all of them written.
  std::uint64_t holds() const { return writer.holds(); }
  // True when the file refused a byte of the output before offset; the
  // failure's error is then the error in force.
  bool refusedBefore(std::uint64_t offset);
  // Waits until the blocks handed to the file so far are written, or
  // refused; the block being filled stays.
  void waitForBlocks() { writer.drain(); }
  // Hands all the output so far to the file, and waits until it has been
  // written, or refused.
  void drain();
  // drain, and the end of the writes' work beside the pass; false when a
  // byte of the output was refused.
  bool flush();

 private:
  friend TextStream* attachStream(Handle handle, StreamUse use);
  friend bool closeStream(TextStream* stream);
  friend void closeAllStreams();
  friend void readInPlace(TextStream* input, TextStream* output);
  TextStream(Handle handle, char* output)
      : fd(handle), blocks(output), writer(handle, output), out(writer.block()), outBase(out) {}

  // The next bytes of the file into the input block; false at its end or
  // after a failed read. Called when every byte read has been taken.
  bool fill();
  // fill, read in place: into the output's block being filled, behind the
  // bytes read, up to the block's end; past its end (a line across two
  // blocks) into the spare block, which becomes the next block filled.
  bool fillInPlace();
  // The end of reading in place: bytes read and not yet taken go where the
  // output's lines will not overwrite them, the spare block, which is the
  // input block from then on.
  void leaveInPlace();
  // Everything getLine's fast path leaves: the first line of a block, a
  // line across two blocks, a lone CR, a Ctrl-Z, a chunk cut at the room,
  // the end of the listing. Kept apart so that the fast path stays small.
  [[gnu::noinline]] long getLineSlowly(char* line, std::size_t size);
  // Hands the filled block to the writer and goes on in the next one with
  // what the last put carried past the block's end.
  [[gnu::noinline]] void passBlock();
  // Hands the block being filled to the writer as far as it is filled.
  void passPart();

  static constexpr std::size_t kBlockSize = BlockWriter::kBlockSize;
  // Room behind the input block for the line input, which reads whole
  // vectors, up to kLineWhole bytes at a time.
  static constexpr std::size_t kScanRoom = kLineWhole;
  // Either block serves as the other in reading in place.
  static_assert(kScanRoom <= BlockWriter::kSpill);

  Handle fd;
  char* input = nullptr;       // read-ahead bytes as read, the line input dropping the CRs; null when writing
  char* inputBlock = nullptr;  // the input block's storage, while this stream owns it
  std::size_t inPos = 0;       // next unread byte of input
  std::size_t inEnd = 0;       // end of the bytes in input (at a Ctrl-Z once it is met)
  bool inputOver = false;      // end of file or Ctrl-Z reached
  bool readError = false;
  char* blocks;  // the output blocks' storage; null when reading
  BlockWriter writer;
  char* out;                         // the block being filled, translated text
  std::size_t outEnd = 0;            // bytes in it
  std::size_t outRoom = kBlockSize;  // bytes it takes: up to the next 64 KiB boundary of the file
  std::uint64_t outStart = 0;        // the offset of its first byte in the file
  char* outBase;                     // the start of the storage that holds it
  // Reading in place: the stream read into this one's blocks (target), the
  // output's second block, and the stream that was lent its input block
  // for that (which reads in it after reading in place ends); the writing
  // stream owns the lent block from then on.
  TextStream* target = nullptr;  // of the reading stream
  // Of the reading stream reading in place: where the next line starts and
  // its findLineEnd, looked at with the line before it; good until the next
  // read.
  const char* nextLine = nullptr;
  std::size_t nextStop = 0;
  TextStream* source = nullptr;    // of the writing stream
  TextStream* borrower = nullptr;  // of the writing stream
  char* spare = nullptr;           // of the writing stream
  char* lentBlock = nullptr;       // of the writing stream
  TextStream* next = nullptr;      // the list of open streams, for exitProcess
};

// A text stream on an open handle, for reading (getLine) or for writing
// (the line room), or null when no stream or memory is left. The stream
// owns the handle from then on.
TextStream* attachStream(Handle handle, StreamUse use);
// From now on the lines of input go where output's lines go on, read
// there (and converted there) for as long as the text needs no
// translation. Both streams are new: nothing read, nothing put.
void readInPlace(TextStream* input, TextStream* output);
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
// before when the buffer must be written out first. The output path of
// the console and standard error; the streams' text goes in through their
// line room.
std::size_t appendDiskText(const char*& text, std::size_t& size, char* buffer, std::size_t used, std::size_t capacity);

}  // namespace veskor::platform
