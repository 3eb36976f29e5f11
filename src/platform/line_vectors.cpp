// The fast paths over lines.
//
//   marks and masks    which bytes of a vector are what the line input stops at
//   the line input     takeLine, findStop, copyBytes
//   text mode          toDiskText, lineToDiskText
//   lowercasing        lowerText
//   copies             copyPastCaches
#include "platform/line_vectors.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace veskor::platform {

namespace {

constexpr char kCtrlZ = 0x1A;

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

// Eight bytes held in a number, lowercased: a byte is a capital when its
// top bit is clear and its low seven bits are from 'A' to 'Z'. No carry
// crosses a byte, since seven bits plus at most 0x3F stay below 0x100.
std::uint64_t loweredWord(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  const std::uint64_t low = word & (0x7F * kOnes);
  const std::uint64_t fromA = low + (0x80 - 'A') * kOnes;      // top bit set from 'A' up
  const std::uint64_t pastZ = low + (0x80 - 'Z' - 1) * kOnes;  // top bit set past 'Z'
  const std::uint64_t capital = (fromA ^ pastZ) & ~word & (0x80 * kOnes);
  return word | (capital >> 2);
}

// The first stop of a line's kLineWhole bytes from the stop marks of its
// vectors (bit n of ends: byte n stops the line input; bit kLineWhole is
// set so that the search always ends). The word that holds it is chosen by
// arithmetic: which word a line ends in depends on its length, so a
// branch on it would often be mispredicted. (countr_zero of a word that
// may be 0 branches too; this word never is 0.)
std::size_t firstStop(const std::uint64_t (&ends)[2]) {
  const std::uint64_t inHigh = std::uint64_t{0} - static_cast<std::uint64_t>(ends[0] == 0);
  const std::uint64_t word = ends[0] | (ends[1] & inHigh);
  return (inHigh & 64) + static_cast<std::size_t>(__builtin_ctzll(word));
}

}  // namespace

std::size_t findLineEnd(const char* from) {
  std::uint64_t ends[2] = {0, std::uint64_t{1} << (kLineWhole - 64)};
  forEachVector([&](std::size_t at) {
    ends[at / 64] |= static_cast<std::uint64_t>(maskOf(stops(loadBytes(from + at)))) << (at % 64);
  });
  return firstStop(ends);
}

std::size_t takeLine(const char* from, std::size_t size, std::size_t room, char* line, std::size_t* length) {
  // Found and stored in a fixed number of whole vectors, with no branch on
  // its length; the vector that holds its end is stored once more with
  // the line feed and the terminator in place. So the line lies in the
  // buffer in whole vectors from its start, as the steps after this one
  // read it.
  std::uint64_t ends[2] = {0, std::uint64_t{1} << (kLineWhole - 64)};
  forEachVector([&](std::size_t at) {
    const Bytes bytes = loadBytes(from + at);
    storeBytes(line + at, bytes);
    ends[at / 64] |= static_cast<std::uint64_t>(maskOf(stops(bytes))) << (at % 64);
  });
  const std::size_t stop = firstStop(ends);
  // A stop past the vectors read (the search's end bit) is not one.
  if (stop >= std::min({kLineWhole, size, room - 1})) return 0;
  const std::size_t ended = stop + 1;
  std::size_t used = 0;
  if (from[stop] == '\n') {
    used = ended;
  } else if (from[stop] == '\r' && ended < size && from[ended] == '\n') {
    used = ended + 1;
  } else {
    return 0;
  }
  endLine(line, from, stop);
  *length = ended;
  return used;
}

void endLine(char* line, const char* from, std::size_t stop) {
  const std::size_t at = stop / kVectorSize * kVectorSize;
  const std::size_t within = stop % kVectorSize;
  storeBytes(line + at, withLineEnd(loadBytes(from + at), within));
  if (within + 1 == kVectorSize) {
    const std::size_t ended = stop + 1;
    if (ended < kLineWhole) {
      storeBytes(line + ended, withTerminator(loadBytes(from + ended)));
    } else {
      line[ended] = '\0';
    }
  }
}

std::size_t findStop(const char* from, std::size_t size, bool lineFeeds) {
  for (std::size_t at = 0; at < size; at += kVectorSize) {
    const Bytes bytes = loadBytes(from + at);
    const Bytes marks =
        lineFeeds ? stops(bytes) : reinterpret_cast<Bytes>(bytes == '\r') | reinterpret_cast<Bytes>(bytes == kCtrlZ);
    const std::size_t first = firstMarked(marks);
    if (first < kVectorSize) return at + first < size ? at + first : size;
  }
  return size;
}

void copyBytes(char* to, const char* from, std::size_t size) {
  // Overlapping words, never a byte outside either range.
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

std::size_t lineToDiskText(PaddedLine line, char* out) {
  // Copied as a whole line, and its line feed, if it has one (its last
  // byte), made CR LF with no branch on whether it has: without one, the
  // CR LF lands past the text, where later text overwrites it.
  copyLine(out, line.data());
  const std::size_t size = line.length();
  const std::size_t ended = size > 0 && line.data()[size - 1] == '\n' ? 1 : 0;
  const std::size_t text = size - ended;
  out[text] = '\r';
  out[text + 1] = '\n';
  return text + 2 * ended;
}

void lowerText(char* text, std::size_t length) {
  // Overlapping pieces: lowercasing twice changes nothing. Each last piece
  // is loaded before anything is stored, so that no load has to wait for
  // a store it only partly overlaps.
  if (length >= sizeof(Bytes)) {
    const Bytes last = loadBytes(text + length - sizeof(Bytes));
    for (std::size_t i = 0; i + sizeof(Bytes) < length; i += sizeof(Bytes)) {
      const Bytes bytes = loadBytes(text + i);
      storeBytes(text + i, bytes + capitals(bytes));
    }
    storeBytes(text + length - sizeof(Bytes), last + capitals(last));
  } else if (length >= 8) {
    std::uint64_t first;
    std::uint64_t last;
    std::memcpy(&first, text, 8);
    std::memcpy(&last, text + length - 8, 8);
    first = loweredWord(first);
    last = loweredWord(last);
    std::memcpy(text, &first, 8);
    std::memcpy(text + length - 8, &last, 8);
  } else {
    for (std::size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (static_cast<unsigned char>(byte - 'A') < 26) text[i] = static_cast<char>(byte + 0x20);
    }
  }
}

void copyPastCaches(char* to, const char* from, std::size_t size) {
#ifdef __SSE2__
  // Whole 64-byte lines in four vectors each, the rest as a plain copy;
  // the fence orders the line stores before what the caller stores next,
  // the count that hands the block over.
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
    const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
    const __m128i fourth = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at), first);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 16), second);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 32), third);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 48), fourth);
  }
  std::memcpy(to + at, from + at, size - at);
  _mm_sfence();
#else
  std::memcpy(to, from, size);
#endif
}

}  // namespace veskor::platform
