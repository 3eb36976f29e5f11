// Text-mode streams.
#include "platform/text_stream.h"

#include <cstring>
#include <new>

#include "platform/system.h"

namespace veskor::platform {

namespace {

constexpr char kCtrlZ = 0x1A;
TextStream* openStreams = nullptr;

}  // namespace

std::size_t toDiskText(const char* text, std::size_t size, char* out) {
  char* put = out;
  const char* end = text + size;
  while (text < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
    const std::size_t run = static_cast<std::size_t>((lineEnd != nullptr ? lineEnd : end) - text);
    std::memcpy(put, text, run);
    put += run;
    text += run;
    if (lineEnd != nullptr) {
      *put++ = '\r';
      *put++ = '\n';
      ++text;
    }
  }
  return static_cast<std::size_t>(put - out);
}

TextStream* attachStream(Handle handle) {
  void* storage = system().allocate(sizeof(TextStream));
  char* input = static_cast<char*>(system().allocate(TextStream::kBlockSize));
  char* output = static_cast<char*>(system().allocate(TextStream::kBlockSize));
  if (storage == nullptr || input == nullptr || output == nullptr) {
    release(storage);
    release(input);
    release(output);
    return nullptr;
  }
  TextStream* stream = new (storage) TextStream(handle);
  stream->input = input;
  stream->output = output;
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
  system().release(stream->input);
  system().release(stream->output);
  stream->~TextStream();
  system().release(stream);
  return closed;
}

void closeAllStreams() {
  while (openStreams != nullptr) closeStream(openStreams);
}

bool TextStream::fill() {
  inPos = 0;
  inEnd = 0;
  // A block of nothing but CRs holds no text, but it is not the end.
  while (inEnd == 0) {
    if (inputOver || readError) return false;
    const long got = readHandle(fd, input, kBlockSize);
    if (got <= 0) {
      if (got < 0) readError = true;
      inputOver = true;
      return false;
    }
    std::size_t size = static_cast<std::size_t>(got);
    // Nothing at or after a Ctrl-Z is text, now or later.
    if (const void* stop = std::memchr(input, kCtrlZ, size)) {
      size = static_cast<std::size_t>(static_cast<const char*>(stop) - input);
      inputOver = true;
    }
    // Drop the carriage returns, in place, a run between two of them at a
    // time: in a CR LF listing that is one memchr and one move a line.
    if (char* cr = static_cast<char*>(std::memchr(input, '\r', size))) {
      char* put = cr;
      const char* take = cr + 1;
      const char* end = input + size;
      while (take < end) {
        const char* next = static_cast<const char*>(std::memchr(take, '\r', static_cast<std::size_t>(end - take)));
        const char* runEnd = next != nullptr ? next : end;
        const std::size_t run = static_cast<std::size_t>(runEnd - take);
        std::memmove(put, take, run);
        put += run;
        take = runEnd + 1;
      }
      size = static_cast<std::size_t>(put - input);
    }
    inEnd = size;
  }
  return true;
}

long TextStream::getLine(char* line, std::size_t size) {
  if (size == 0) return -1;
  std::size_t length = 0;
  while (length + 1 < size) {
    if (inPos == inEnd && !fill()) break;
    std::size_t room = size - 1 - length;
    std::size_t run = inEnd - inPos;
    if (run > room) run = room;
    const char* from = input + inPos;
    const void* lineEnd = std::memchr(from, '\n', run);
    if (lineEnd != nullptr) run = static_cast<std::size_t>(static_cast<const char*>(lineEnd) - from) + 1;
    std::memcpy(line + length, from, run);
    length += run;
    inPos += run;
    if (lineEnd != nullptr) break;
  }
  line[length] = '\0';
  // After a failed read the line input gives nothing, as DOS's did.
  if (readError || length == 0) return -1;
  return static_cast<long>(length);
}

std::size_t TextStream::readBlock(char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    if (inPos == inEnd && !fill()) break;
    std::size_t run = inEnd - inPos;
    if (run > size - got) run = size - got;
    std::memcpy(data + got, input + inPos, run);
    got += run;
    inPos += run;
  }
  return readError ? 0 : got;
}

bool TextStream::write(const char* data, std::size_t size) {
  // Translate in pieces that fit into the rest of the buffer even when
  // every byte of them is a line feed.
  while (size > 0 && !writeError) {
    std::size_t piece = (kBlockSize - outEnd) / 2;
    if (piece == 0) {
      flush();
      continue;
    }
    if (piece > size) piece = size;
    outEnd += toDiskText(data, piece, output + outEnd);
    data += piece;
    size -= piece;
  }
  return !writeError;
}

bool TextStream::flush() {
  if (outEnd > 0 && !writeError) {
    if (!writeHandle(fd, output, outEnd)) writeError = true;
  }
  outEnd = 0;
  return !writeError;
}

void ErrorStream::write(const char* data, std::size_t size) {
  char translated[512];
  while (size > 0) {
    const std::size_t piece = size < sizeof translated / 2 ? size : sizeof translated / 2;
    const std::size_t length = toDiskText(data, piece, translated);
    // Nothing sensible is left to do when standard error cannot be written,
    // and the error being described must stay the one in force.
    const ErrorState keep = savedError();
    writeHandle(kStandardError, translated, length);
    restoreError(keep);
    data += piece;
    size -= piece;
  }
}

ErrorStream& errorStream() {
  static ErrorStream stream;
  return stream;
}

}  // namespace veskor::platform
