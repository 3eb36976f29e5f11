// The listing line rules: which lines of a PCBoard DIR listing are file
// entry lines and continuation lines, and what of each is lowercased.
//
// The rules look only at fixed columns of each line as the line input
// delivers it (a chunk of at most 119 bytes): four spaces in columns 0 to
// 3 mark a continuation line; a date "nn-nn-nn" in columns 23 to 30 marks
// the first file entry line, and from there on a latch makes every other
// line one. They work on the line alone and say whether it is to be
// echoed; the caller echoes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/line_vectors.h"

namespace veskor {

// The columns of the date field that hold digits, in the order tested.
inline constexpr std::int16_t kDateDigitColumns[6] = {23, 24, 26, 27, 29, 30};
// File entry lines are lowercased from this column on.
inline constexpr std::size_t kDescriptionColumn = 34;

// 1 from the first file entry line of the run on; never set back within a
// run.
extern std::int16_t entrySeen;

// 1 when the line is a file entry line (through the latch, once one has
// been seen), else 0.
std::int16_t isFileEntry(const char* text, std::size_t length);
// Converts a line in place and carries entryFlag, the pass's copy of the
// latch, on to the next line. True when the line is a converted file
// entry line, which the caller echoes.
inline bool convertLine(platform::PaddedLine line, std::int16_t& entryFlag) {
  // The continuation test comes first: a continuation line never counts as
  // a file entry line, whatever its date columns hold. The four bytes are
  // compared at once; a shorter line fails at its zero terminator.
  if (std::memcmp(line.data(), "    ", 4) == 0) {
    if (entryFlag == 1) platform::lowerLine<0>(line);
    return false;
  }
  // The latch answers without a call.
  entryFlag = entrySeen == 1 ? 1 : isFileEntry(line.data(), line.length());
  if (entryFlag != 1) return false;
  platform::lowerLine<kDescriptionColumn>(line);
  return true;
}

}  // namespace veskor
