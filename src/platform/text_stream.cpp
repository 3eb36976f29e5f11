// Text-mode streams.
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

TextStream* attachStream(Handle handle) {
  void* storage = system().allocate(sizeof(TextStream));
  // The input block has room behind it for the line input's whole-line
  // reads.
  char* input = static_cast<char*>(system().allocate(TextStream::kBlockSize + TextStream::kScanRoom));
  char* output = static_cast<char*>(system().allocate(TextStream::kOutputSize));
  if (storage == nullptr || input == nullptr || output == nullptr) {
    for (void* block : {storage, static_cast<void*>(input), static_cast<void*>(output)}) {
      if (block != nullptr) system().release(block);
    }
    return nullptr;
  }
  // Bytes past the text that the scans read must be known bytes.
  std::memset(input, 0, TextStream::kBlockSize + TextStream::kScanRoom);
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
  if (inputOver || readError) return false;
  const long got = readHandle(fd, input, kBlockSize);
  if (got <= 0) {
    if (got < 0) readError = true;
    inputOver = true;
    return false;
  }
  inEnd = static_cast<std::size_t>(got);
  return true;
}

long TextStream::getLine(char* line, std::size_t size) {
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

bool TextStream::write(const char* data, std::size_t size) {
  while (size > 0 && !writeError) {
    const std::size_t before = outEnd;
    outEnd = appendDiskText(data, size, output, outEnd, kOutputSize);
    if (outEnd == before) writeOut(outEnd - outEnd % kDosBufferSize);
  }
  // A DOS stream's buffer held 512 bytes: every byte but the last partial
  // buffer reaches the file now, so a full disk shows at the write that
  // meets it, not at the close.
  writeOut(outEnd - outEnd % kDosBufferSize);
  return !writeError;
}

bool TextStream::flush() {
  writeOut(outEnd);
  // A background sync's failure is the failure of the flush that meets it.
  finishBackgroundSync();
  return !writeError;
}

void TextStream::writeOut(std::size_t count) {
  if (count == 0) return;
  if (!writeError && !writeHandle(fd, output, count)) writeError = true;
  if (!writeError) {
    written += count;
    // The disk starts on what is written while the pass goes on, instead
    // of all of it at the final sync. Only a hint: the sync still decides,
    // and a failure here shows there.
    if (written - writtenBack >= kWritebackStep) {
      system().startWriteback(fd, writtenBack, written - writtenBack);
      writtenBack = written;
    }
    if (written - syncedTo >= kSyncStep) startBackgroundSync();
  }
  outEnd -= count;
  std::memmove(output, output + count, outEnd);
}

void TextStream::startBackgroundSync() {
  // The disk's own cache, too, empties while the pass goes on, instead of
  // all of it at the final sync; that sync still decides.
  if (syncRunning) {
    const int outcome = system().syncOutcome(fd, false);
    // Still going: the next write asks again.
    if (outcome == 1) return;
    syncRunning = false;
    if (syncFailed(outcome)) return;
  }
  // One that cannot be started is tried again a step later.
  syncRunning = system().startSync(fd) == 0;
  syncedTo = written;
}

void TextStream::finishBackgroundSync() {
  if (!syncRunning) return;
  int outcome;
  do {
    outcome = system().syncOutcome(fd, true);
  } while (outcome == 1);
  syncRunning = false;
  syncFailed(outcome);
}

bool TextStream::syncFailed(int outcome) {
  if (outcome == 0) return false;
  // A file that cannot be synced at all is no failure, as for syncHandle.
  const int error = errno;
  if (host::nothingToSync(error)) return false;
  recordError(error);
  writeError = true;
  return true;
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
