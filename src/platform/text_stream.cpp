// Text-mode streams.
//
//   the DOS text conversion of output    appendDiskText
//   streams and their storage            attachStream, closeStream, closeAllStreams
//   input                                fill, and the line input's slow path
//   output                               the hand-over of whole blocks, and
//                                        of the part before a flush
//   what the file holds or refused       refusedBefore, drain, flush
//   standard error                       ErrorStream
#include "platform/text_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform/errors.h"
#include "platform/line_vectors.h"
#include "platform/system.h"

namespace veskor::platform {

namespace {

TextStream* openStreams = nullptr;

}  // namespace

std::size_t appendDiskText(const char*& text, std::size_t& size, char* buffer, std::size_t used, std::size_t capacity) {
  std::size_t piece = (capacity - used) / 2;
  if (piece > size) piece = size;
  used += toDiskText(text, piece, buffer + used);
  text += piece;
  size -= piece;
  return used;
}

TextStream* attachStream(Handle handle, StreamUse use) {
  void* storage = system().allocate(sizeof(TextStream));
  // The input block has room behind it for the line input's whole-line
  // reads.
  char* input = nullptr;
  char* output = nullptr;
  if (use == StreamUse::kReading) {
    input = static_cast<char*>(system().allocate(TextStream::kBlockSize + BlockWriter::kSpill));
  } else {
    output = static_cast<char*>(system().allocate(BlockWriter::kStorage));
  }
  if (storage == nullptr || (input == nullptr && output == nullptr)) {
    for (void* block : {storage, static_cast<void*>(input), static_cast<void*>(output)}) {
      if (block != nullptr) system().release(block);
    }
    return nullptr;
  }
  TextStream* stream = new (storage) TextStream(handle, output);
  stream->input = input;
  stream->inputBlock = input;
  stream->next = openStreams;
  openStreams = stream;
  return stream;
}

bool closeStream(TextStream* stream) {
  if (stream == nullptr) return false;
  for (TextStream** link = &openStreams; *link != nullptr; link = &(*link)->next) {
    if (*link == stream) {
      *link = stream->next;
      break;
    }
  }
  bool closed = stream->flush();
  if (closeHandle(stream->fd) != 0) closed = false;
  // A stream that reads in the blocks of one closed now reads no more.
  if (TextStream* reader = stream->borrower; reader != nullptr) {
    reader->target = nullptr;
    reader->input = nullptr;
    reader->inPos = 0;
    reader->inEnd = 0;
    reader->inputOver = true;
  }
  if (stream->target != nullptr) stream->target->source = nullptr;
  for (TextStream* writer = openStreams; writer != nullptr; writer = writer->next) {
    if (writer->borrower == stream) writer->borrower = nullptr;
  }
  char* const blocks = stream->blocks;
  char* const lent = stream->lentBlock;
  if (stream->inputBlock != nullptr) system().release(stream->inputBlock);
  stream->~TextStream();
  if (blocks != nullptr) system().release(blocks);
  if (lent != nullptr) system().release(lent);
  system().release(stream);
  return closed;
}

void closeAllStreams() {
  while (openStreams != nullptr) closeStream(openStreams);
}

void readInPlace(TextStream* input, TextStream* output) {
  if (input->inputBlock == nullptr || output->blocks == nullptr || input->inEnd != 0 || input->inputOver ||
      output->put() != 0) {
    return;
  }
  output->lentBlock = input->inputBlock;
  output->spare = input->inputBlock;
  output->source = input;
  output->borrower = input;
  input->inputBlock = nullptr;
  input->input = output->outBase;
  input->target = output;
}

bool TextStream::fillInPlace() {
  nextLine = nullptr;
  // In the block being filled, whose bytes lie where they are in the file
  // from the block's start; past its end, a line goes on in the spare
  // block, from its start.
  const char* end = (input == target->outBase ? target->outBase : target->spare) + kBlockSize;
  if (input + inEnd == end) {
    if (input == target->spare) {
      // No line is that long: read as usual.
      leaveInPlace();
      return fill();
    }
    input = target->spare;
    inPos = 0;
    inEnd = 0;
    end = input + kBlockSize;
  }
  if (inputOver || readError) return false;
  const long got = readHandle(fd, input + inEnd, static_cast<std::size_t>(end - (input + inEnd)));
  if (got <= 0) {
    if (got < 0) readError = true;
    inputOver = true;
    return false;
  }
  inEnd += static_cast<std::size_t>(got);
  std::memset(input + inEnd, 0, kScanRoom);
  return true;
}

void TextStream::leaveInPlace() {
  TextStream& output = *target;
  if (input != output.spare) {
    const std::size_t left = inEnd - inPos;
    std::memcpy(output.spare, input + inPos, left);
    input = output.spare;
    inPos = 0;
    inEnd = left;
    std::memset(input + inEnd, 0, kScanRoom);
  }
  output.source = nullptr;
  target = nullptr;
}

bool TextStream::fill() {
  if (target != nullptr) return fillInPlace();
  inPos = 0;
  inEnd = 0;
  if (inputOver || readError) return false;
  const long got = readHandle(fd, input, kBlockSize);
  if (got <= 0) {
    if (got < 0) readError = true;
    inputOver = true;
    return false;
  }
  inEnd = static_cast<std::size_t>(got);
  // Bytes past the text that the scans read must be known bytes. Only
  // those: a stream that is never read leaves its block untouched.
  std::memset(input + inEnd, 0, kScanRoom);
  return true;
}

long TextStream::getLineSlowly(char* line, std::size_t size) {
  if (size == 0) return -1;
  const std::size_t room = size - 1;
  std::size_t length = 0;
  std::size_t taken = 0;  // bytes of the file
  while (length < room) {
    if (inPos == inEnd && !fill()) break;
    const char* from = input + inPos;
    const std::size_t run = std::min(inEnd - inPos, room - length);
    const std::size_t text = findStop(from, run, true);
    copyBytes(line + length, from, text);
    length += text;
    inPos += text;
    taken += text;
    if (text == run) continue;
    if (from[text] == '\n') {
      line[length++] = '\n';
      ++inPos;
      ++taken;
      break;
    }
    if (from[text] == '\r') {
      // Dropped; a CR LF line end is done in the same step.
      ++inPos;
      ++taken;
      if (inPos < inEnd && input[inPos] == '\n' && length < room) {
        line[length++] = '\n';
        ++inPos;
        ++taken;
        break;
      }
      continue;
    }
    // A Ctrl-Z: nothing at or after it is text, now or later.
    inEnd = inPos;
    inputOver = true;
    break;
  }
  // Read in place, a chunk that is not a line ended by CR LF would not
  // come out where it went in: the bytes after it are moved out of the
  // way of the output, before the terminator lands on the first of them.
  if (target != nullptr && (length == 0 || line[length - 1] != '\n' || taken != length + 1)) leaveInPlace();
  line[length] = '\0';
  // After a failed read the line input gives nothing, as DOS's did.
  if (readError || length == 0) return -1;
  return static_cast<long>(length);
}

void TextStream::passBlock() {
  const std::size_t carried = outEnd - outRoom;
  writer.hand(out, outRoom);
  if (source != nullptr) {
    if (source->input == spare) {
      // Read in place, the line across the blocks went on in the spare
      // block, which now holds the next block's bytes where they lie in
      // the file: the next block filled, where the line's converted bytes
      // go over its own.
      spare = outBase;
      outBase = source->input;
    } else {
      // The line ended at the block's end: the next block's bytes are read
      // into the same storage.
      source->inPos = 0;
      source->inEnd = 0;
    }
  }
  std::memmove(outBase, out + outRoom, carried);
  out = outBase;
  outStart += outRoom;
  outEnd = carried;
  outRoom = kBlockSize;
}

void TextStream::passPart() {
  if (outEnd == 0) return;
  writer.hand(out, outEnd);
  if (source != nullptr) {
    // Read in place, the bytes behind the part stay where they lie, in
    // the same block; it ends where it did.
    out += outEnd;
  } else {
    // A chunk in the line room, not yet put, goes along.
    std::memmove(outBase, out + outEnd, kLineRoom);
    out = outBase;
  }
  outStart += outEnd;
  outEnd = 0;
  // The next block ends on the next boundary, and the ones after it on
  // boundaries again.
  outRoom = kBlockSize - static_cast<std::size_t>(outStart % kBlockSize);
}

bool TextStream::refusedBefore(std::uint64_t offset) {
  if (writer.refusedAt() >= offset) return false;
  recordError(writer.refusal());
  return true;
}

void TextStream::drain() {
  passPart();
  writer.drain();
}

bool TextStream::flush() {
  passPart();
  writer.finish();
  return !refusedBefore(BlockWriter::kNothingRefused);
}

void ErrorStream::write(const char* data, std::size_t size) {
  char translated[512];
  while (size > 0) {
    const std::size_t length = appendDiskText(data, size, translated, 0, sizeof translated);
    // Nothing sensible is left to do when standard error cannot be written,
    // and the error being described must stay the one in force.
    const KeepError keep;
    writeHandle(kStandardError, translated, length);
  }
}

ErrorStream& errorStream() {
  static ErrorStream stream;
  return stream;
}

}  // namespace veskor::platform
