// The fast paths over a listing's lines, in one place, below everything
// that uses them: the line input and the text-mode output of the streams,
// the console's echo, the updater's appends and the listing rules.
//
//   Bytes, loadBytes, storeBytes   sixteen bytes as one value: one compare
//                                  or one copy does what sixteen byte steps
//                                  would
//   kLineWhole, PaddedLine         a line of up to 80 bytes (a listing's lines
//                                  are 79 columns or less) lies in a buffer
//                                  with room for 80, and is moved as all 80:
//                                  a fixed amount of work, no branch on its
//                                  length
//   copyLine                       such a line into another padded buffer
//   takeLine                       the line input's usual line: found, stored
//                                  and ended in five vector steps
//   findLineEnd                    the same line found where it lies, for text
//                                  converted in place: no stores
//   findStop, copyBytes            the rest of the line input: a search and a
//                                  copy a vector at a time
//   toDiskText, lineToDiskText     text mode's CR before each LF, two vectors
//                                  at a time, or a whole line at once
//   lowerText, lowerLine           "A" to "Z" lowercased a vector at a time; a
//                                  padded line in a fixed number of steps
//   copyPastCaches                 a block copied with stores that go past the
//                                  caches, for another processor to read
//
// Every step reads a line on the same vector boundaries as the step before
// it stored it, from its start, so that no load waits for stores that it
// only partly overlaps. Each path has a plain scalar version in the tests,
// and the fuzzer holds the two to the same result on every input.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

namespace veskor::platform {

inline constexpr std::size_t kVectorSize = 16;
inline constexpr std::size_t kLineWhole = 5 * kVectorSize;

using Bytes = unsigned char __attribute__((vector_size(kVectorSize)));
using SignedBytes = signed char __attribute__((vector_size(kVectorSize)));

inline Bytes loadBytes(const char* at) {
  Bytes bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
}
inline void storeBytes(char* at, Bytes bytes) { std::memcpy(at, &bytes, sizeof bytes); }

// A line of length bytes at the start of a buffer that has kLineWhole
// bytes or more, all of them readable and writable: the one promise that
// the fast paths rest on. Bytes past the line are the buffer's own; a path
// that stores a whole line stores them back as they were, or as free space
// of the buffer that the next text overwrites.
class PaddedLine {
 public:
  // A line at a place that its owner promises has the room.
  static PaddedLine inRoom(char* room, std::size_t length) { return PaddedLine(Room{room}, length); }
  char* data() const { return bytes; }
  std::size_t length() const { return size; }
  // A short line: the whole-line paths take it.
  bool whole() const { return size <= kLineWhole; }

 private:
  struct Room {
    char* at;
  };
  PaddedLine(Room room, std::size_t length) : bytes(room.at), size(length) {}

  char* bytes;
  std::size_t size;
};

// Calls step(at) for at = 0, 16, ... below kLineWhole, each a constant:
// unrolled at every optimisation level, and kept out of memcpy.
template <typename Step, std::size_t... vector>
[[gnu::always_inline]] inline void forEachVector(Step step, std::index_sequence<vector...>) {
  (step(vector * kVectorSize), ...);
}
template <typename Step>
[[gnu::always_inline]] inline void forEachVector(Step step) {
  forEachVector(step, std::make_index_sequence<kLineWhole / kVectorSize>());
}

// Copies kLineWhole bytes; both sides must have room for them.
inline void copyLine(char* to, const char* from) {
  forEachVector([&](std::size_t at) { std::memcpy(to + at, from + at, kVectorSize); });
}

// The line input's usual line, from the size bytes at from (which has
// kLineWhole bytes readable past it): at most kLineWhole bytes and fewer
// than room, ended by LF or CR LF, whole in the bytes there. It is stored
// into line (kLineWhole bytes) with its LF and a terminator, and its
// length put into length. Returns the bytes of from that it took, or 0
// when the line is another kind, which the caller then reads itself.
std::size_t takeLine(const char* from, std::size_t size, std::size_t room, char* line, std::size_t* length);
// A line feed at stop of the line copied from from to line (or ended where
// it lies, from and line the same), and the terminator after it, stored
// as whole vectors of the line from its start, so that the next steps'
// loads meet these stores whole. stop is kLineWhole at most.
void endLine(char* line, const char* from, std::size_t stop);
// The offset of the first byte of the kLineWhole bytes at from that stops
// the line input (a line feed, a carriage return, a Ctrl-Z), or kLineWhole
// when none does: findStop(from, kLineWhole, true) in a fixed number of
// vector steps, with no branch on where the line ends.
std::size_t findLineEnd(const char* from);
// The offset of the first byte in [from, from + size) that stops the line
// input: a line feed, a carriage return, a Ctrl-Z; without lineFeeds only
// the last two. size when there is none. Reads whole vectors, up to 15
// bytes past size, which must be readable.
std::size_t findStop(const char* from, std::size_t size, bool lineFeeds);
// memcpy for runs of a line's length, without a call.
void copyBytes(char* to, const char* from, std::size_t size);

// Translates size bytes of text into out (room for 2 * size bytes): a CR
// before every LF. Returns the translated length.
std::size_t toDiskText(const char* text, std::size_t size, char* out);
// The same for a whole line (line.whole()) that ends in its only LF, if it
// has one, into out (room for kLineWhole + 2 bytes: without a line feed
// a CR LF is stored past the text, where later text overwrites it).
std::size_t lineToDiskText(PaddedLine line, char* out);

// memcpy for a block that another processor reads next: the copy's stores
// go past the caches (non-temporal, where the processor has them), so that
// neither processor waits for the other to give up its copy of a line.
// to is 16-byte aligned; from may lie anywhere.
void copyPastCaches(char* to, const char* from, std::size_t size);

// 0x20 for each byte from 'A' to 'Z', 0 for every other.
inline Bytes capitals(Bytes bytes) {
  // Moved by 0x80 - 'A', the capitals are the 26 lowest signed bytes.
  const SignedBytes moved = reinterpret_cast<SignedBytes>(bytes + (0x80 - 'A'));
  return reinterpret_cast<Bytes>(moved < -128 + 26) & 0x20;
}

// Lowercases "A" to "Z" of a run of bytes; nothing else changes.
void lowerText(char* text, std::size_t length);

// Lowercases a whole padded line from column first on: the vectors from
// the one that holds that column to kLineWhole, a fixed count, and no
// branch on the line's length. Bytes outside the range are stored back as
// they were. One instance for each column the listing rules start at.
template <std::size_t first, std::size_t... vector>
[[gnu::always_inline]] inline void lowerWholeLine(char* line, std::size_t length, std::index_sequence<vector...>) {
  constexpr SignedBytes kIndex = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static_assert(kLineWhole < 128, "columns compare as signed bytes");
  SignedBytes end;
  std::memset(&end, static_cast<int>(length), sizeof end);
  constexpr std::size_t kSkipped = first / kVectorSize;
  const auto step = [&](std::size_t at) {
    const SignedBytes index = kIndex + static_cast<signed char>(at);
    SignedBytes inside = index < end;
    if (at < first) inside &= index >= static_cast<signed char>(first);
    const Bytes bytes = loadBytes(line + at);
    storeBytes(line + at, bytes + (capitals(bytes) & reinterpret_cast<Bytes>(inside)));
  };
  (step((kSkipped + vector) * kVectorSize), ...);
}

// Lowercases a padded line from column first on: what
// lowerText(line + first, length - first) gives.
template <std::size_t first>
inline void lowerLine(PaddedLine line) {
  if (line.whole()) {
    lowerWholeLine<first>(line.data(), line.length(),
                          std::make_index_sequence<kLineWhole / kVectorSize - first / kVectorSize>());
  } else if (first < line.length()) {
    lowerText(line.data() + first, line.length() - first);
  }
}

}  // namespace veskor::platform
