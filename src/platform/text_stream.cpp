// Text-mode streams.
#include "platform/text_stream.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include "platform/errors.h"
#include "platform/system.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace veskor::platform {

namespace {

constexpr char kCtrlZ = 0x1A;
TextStream* openStreams = nullptr;

// Calls step(at) for at = 0, 16, ... up to kLineWhole, each with a constant:
// unrolled whatever the optimization level, and kept out of memcpy.
template <typename Step, std::size_t... vector>
void forEachVector(Step step, std::index_sequence<vector...>) {
  (step(vector * kVectorSize), ...);
}
template <typename Step>
void forEachVector(Step step) {
  forEachVector(step, std::make_index_sequence<kLineWhole / kVectorSize>());
}

// One bit for each byte of a vector of comparison results (each byte 0
// or 0xFF), byte 0 in bit 0. x86-64 gathers them in one instruction;
// elsewhere each half is gathered by a multiplication.
unsigned maskOf(Bytes marks) {
#ifdef __SSE2__
  return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(marks)));
#else
  unsigned mask = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t halves[2];
    std::memcpy(halves, &marks, sizeof halves);
    for (int half = 0; half < 2; ++half) {
      const std::uint64_t tops = halves[half] & 0x8080808080808080;
      mask |= static_cast<unsigned>((tops * 0x0002040810204081) >> 56) << (8 * half);
    }
  } else {
    for (std::size_t at = 0; at < kVectorSize; ++at) mask |= (marks[at] != 0 ? 1U : 0U) << at;
  }
  return mask;
#endif
}

// The position of the first byte set, or kVectorSize when none is.
std::size_t firstMarked(Bytes marks) {
  return static_cast<std::size_t>(std::countr_zero(maskOf(marks) | (1U << kVectorSize)));
}

// The bytes the line input stops at: a line feed (the end of a line), a
// carriage return (dropped) and a Ctrl-Z (the end of the text). Line feed
// (0x0A) and Ctrl-Z (0x1A) differ in one bit only, so one comparison finds
// both.
static_assert(('\n' | 0x10) == kCtrlZ);
Bytes stops(Bytes bytes) {
  return reinterpret_cast<Bytes>((bytes | 0x10) == kCtrlZ) | reinterpret_cast<Bytes>(bytes == '\r');
}

// The offset of the first byte in [from, from + size) that stops the line
// input, or size when there is none; without lineFeeds, a line feed does
// not stop it. Reads whole vectors, up to 15 bytes past size: the input
// block has that much room behind it.
template <bool lineFeeds>
std::size_t findStop(const char* from, std::size_t size) {
  for (std::size_t at = 0; at < size; at += kVectorSize) {
    const Bytes bytes = loadBytes(from + at);
    const Bytes marks =
        lineFeeds ? stops(bytes) : reinterpret_cast<Bytes>(bytes == '\r') | reinterpret_cast<Bytes>(bytes == kCtrlZ);
    const std::size_t first = firstMarked(marks);
    if (first < kVectorSize) return at + first < size ? at + first : size;
  }
  return size;
}

// Copies size bytes, from one to two words' worth, as a word at each end.
template <typename Word>
void copyEnds(char* to, const char* from, std::size_t size) {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + size - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + size - sizeof tail, &tail, sizeof tail);
}

// memcpy for runs of a line's length, without a call: overlapping words,
// never a byte outside either range.
void copyBytes(char* to, const char* from, std::size_t size) {
  if (size >= kVectorSize) {
    const Bytes tail = loadBytes(from + size - kVectorSize);
    for (std::size_t at = 0; at + kVectorSize < size; at += kVectorSize) storeBytes(to + at, loadBytes(from + at));
    storeBytes(to + size - kVectorSize, tail);
  } else if (size >= 8) {
    copyEnds<std::uint64_t>(to, from, size);
  } else if (size >= 4) {
    copyEnds<std::uint32_t>(to, from, size);
  } else {
    for (std::size_t at = 0; at < size; ++at) to[at] = from[at];
  }
}

// The end of a line put into the vector that holds it: a line feed at
// `at` and the terminator after it, by two loads at a sliding offset from
// these patterns (what is kept, and what is put in its place) and no
// branch on where the line ends. At `at` 15 the terminator belongs to the
// next vector: withTerminator puts it there.
constexpr unsigned char kKeep[48] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr unsigned char kLineEnd[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\n', 0};

Bytes withLineEnd(Bytes bytes, std::size_t at) {
  const char* keep = reinterpret_cast<const char*>(kKeep) + kVectorSize - at;
  const char* end = reinterpret_cast<const char*>(kLineEnd) + kVectorSize - at;
  return (bytes & loadBytes(keep)) | loadBytes(end);
}

// The vector with its first byte made the terminator.
Bytes withTerminator(Bytes bytes) { return bytes & loadBytes(reinterpret_cast<const char*>(kKeep) + kVectorSize + 1); }

}  // namespace

std::size_t toDiskText(const char* text, std::size_t size, char* out) {
  char* put = out;
  std::size_t at = 0;
  // Two vectors at a time, with no branch on where their line feed is:
  // they are stored whole, then a CR where the first line feed was, then
  // the text from that line feed on, one place further. Without a line
  // feed the CR and the rest land past them, where the next step
  // overwrites them. What is stored past the text stays within 2 * size
  // bytes, and the text is read no further than its end.
  constexpr std::size_t kStep = 2 * kVectorSize;
  for (; at + 2 * kStep <= size; at += kStep) {
    const Bytes low = loadBytes(text + at);
    const Bytes high = loadBytes(text + at + kVectorSize);
    const std::uint64_t lineFeeds = maskOf(reinterpret_cast<Bytes>(low == '\n')) |
                                    (static_cast<std::uint64_t>(maskOf(reinterpret_cast<Bytes>(high == '\n'))) << 16);
    if ((lineFeeds & (lineFeeds - 1)) != 0) {
      // Two line feeds or more in 32 bytes: short lines, rare.
      for (std::size_t i = at; i < at + kStep; ++i) {
        if (text[i] == '\n') *put++ = '\r';
        *put++ = text[i];
      }
      continue;
    }
    const auto first = static_cast<std::size_t>(__builtin_ctzll(lineFeeds | (std::uint64_t{1} << kStep)));
    storeBytes(put, low);
    storeBytes(put + kVectorSize, high);
    put[first] = '\r';
    storeBytes(put + first + 1, loadBytes(text + at + first));
    storeBytes(put + first + 1 + kVectorSize, loadBytes(text + at + first + kVectorSize));
    put += kStep + (lineFeeds != 0 ? 1 : 0);
  }
  for (; at < size; ++at) {
    if (text[at] == '\n') *put++ = '\r';
    *put++ = text[at];
  }
  return static_cast<std::size_t>(put - out);
}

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
  // by LF or CR LF. It is found and stored in a fixed number of whole
  // vectors, with no branch on its length; the vector that holds its end
  // is stored once more with the line feed and the terminator in place.
  // So the line lies in the buffer in whole vectors from its start, as
  // the steps after this one read it.
  if (size >= kLineWhole && inPos < inEnd) {
    const char* from = input + inPos;
    // Bit n of ends: byte n stops the line input; bit kLineWhole is set
    // so that the search always ends.
    std::uint64_t ends[2] = {0, std::uint64_t{1} << (kLineWhole - 64)};
    forEachVector([&](std::size_t at) {
      const Bytes bytes = loadBytes(from + at);
      storeBytes(line + at, bytes);
      ends[at / 64] |= static_cast<std::uint64_t>(maskOf(stops(bytes))) << (at % 64);
    });
    // The word that holds the first stop, chosen by arithmetic: which word
    // a line ends in depends on its length, so a branch on it would often
    // be mispredicted. (countr_zero of a word that may be 0 branches too;
    // this word never is 0.)
    const std::uint64_t inHigh = std::uint64_t{0} - static_cast<std::uint64_t>(ends[0] == 0);
    const std::uint64_t word = ends[0] | (ends[1] & inHigh);
    const std::size_t stop = (inHigh & 64) + static_cast<std::size_t>(__builtin_ctzll(word));
    const std::size_t length = stop + 1;
    // A stop past the vectors read (the search's end bit) is not one.
    if (stop < std::min({kLineWhole, inEnd - inPos, size - 1})) {
      std::size_t used = 0;
      if (from[stop] == '\n') {
        used = length;
      } else if (from[stop] == '\r' && inPos + length < inEnd && from[length] == '\n') {
        used = length + 1;
      }
      if (used != 0) {
        const std::size_t at = stop / kVectorSize * kVectorSize;
        const std::size_t within = stop % kVectorSize;
        storeBytes(line + at, withLineEnd(loadBytes(from + at), within));
        if (within + 1 == kVectorSize) {
          if (length < kLineWhole) {
            storeBytes(line + length, withTerminator(loadBytes(from + length)));
          } else {
            line[length] = '\0';
          }
        }
        inPos += used;
        return static_cast<long>(length);
      }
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
    const std::size_t text = findStop<true>(from, run);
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

std::size_t TextStream::readBlock(char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    if (inPos == inEnd && !fill()) break;
    const char* from = input + inPos;
    const std::size_t run = std::min(inEnd - inPos, size - got);
    const std::size_t text = findStop<false>(from, run);
    std::memcpy(data + got, from, text);
    got += text;
    inPos += text;
    if (text == run) continue;
    if (from[text] == '\r') {
      ++inPos;
      continue;
    }
    inEnd = inPos;
    inputOver = true;
  }
  return readError ? 0 : got;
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
