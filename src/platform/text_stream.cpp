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
    input = static_cast<char*>(system().allocate(TextStream::kBlockSize + TextStream::kScanRoom));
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
  char* const blocks = stream->blocks;
  if (stream->input != nullptr) system().release(stream->input);
  stream->~TextStream();
  if (blocks != nullptr) system().release(blocks);
  system().release(stream);
  return closed;
}

void closeAllStreams() {
  while (openStreams != nullptr) closeStream(openStreams);
}

bool TextStream::fill() {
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
  while (length < room) {
    if (inPos == inEnd && !fill()) break;
    const char* from = input + inPos;
    const std::size_t run = std::min(inEnd - inPos, room - length);
    const std::size_t text = findStop(from, run, true);
    copyBytes(line + length, from, text);
    length += text;
    inPos += text;
    if (text == run) continue;
    if (from[text] == '\n') {
      line[length++] = '\n';
      ++inPos;
      break;
    }
    if (from[text] == '\r') {
      // Dropped; a CR LF line end is done in the same step.
      ++inPos;
      if (inPos < inEnd && input[inPos] == '\n' && length < room) {
        line[length++] = '\n';
        ++inPos;
        break;
      }
      continue;
    }
    // A Ctrl-Z: nothing at or after it is text, now or later.
    inEnd = inPos;
    inputOver = true;
    break;
  }
  line[length] = '\0';
  // After a failed read the line input gives nothing, as DOS's did.
  if (readError || length == 0) return -1;
  return static_cast<long>(length);
}

void TextStream::passBlock() {
  const char* full = out;
  const std::size_t carried = outEnd - outRoom;
  out = writer.hand(outRoom);
  std::memmove(out, full + outRoom, carried);
  outStart += outRoom;
  outEnd = carried;
  outRoom = kBlockSize;
}

void TextStream::passPart() {
  if (outEnd == 0) return;
  const char* filled = out;
  out = writer.hand(outEnd);
  // A chunk in the line room, not yet put, goes along.
  std::memmove(out, filled + outEnd, kLineRoom);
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
