// The listing line rules: which lines of a PCBoard DIR listing are file
// entry lines and continuation lines, and what of each is lowercased.
//
// The rules look only at fixed columns of each line as readLine delivers
// it (a chunk of at most 119 bytes): four spaces in columns 0 to 3 mark a
// continuation line; a date "nn-nn-nn" in columns 23 to 30 marks the first
// file entry line, and from there on a latch makes every other line one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veskor {

class UpdateFile;

// The columns of the date field that hold digits, in the order tested.
inline constexpr std::int16_t kDateDigitColumns[6] = {23, 24, 26, 27, 29, 30};
// File entry lines are lowercased from this column on.
inline constexpr std::size_t kDescriptionColumn = 34;

// 1 from the first file entry line of the run on; never set back.
extern std::int16_t entrySeen;

// 1 when the line is a file entry line (through the latch, once one has
// been seen), else 0.
std::int16_t isFileEntry(const char* text, std::size_t length);
// Lowercases the line from the description column to its end; capacity:
// the bytes of the buffer it starts, as lowerLine takes them.
void lowerDescription(char* text, std::size_t length, std::size_t capacity = 0);
// Lowercases "A" to "Z" of a run of bytes; nothing else changes.
void lowerText(char* text, std::size_t length);
// Lowercases bytes from to length - 1 of a line at the start of a buffer
// of capacity bytes. It gives what lowerText(line + from, length - from)
// gives; a line that fits is done as the line input stored it, a whole
// line (kLineWhole bytes, text_stream.h) at once, with the bytes outside
// the range stored back as they were.
void lowerLine(char* line, std::size_t from, std::size_t length, std::size_t capacity);
// Converts the updater's current line in place, echoes it when it is a
// file entry line, and carries entryFlag on to the next line.
void convertLine(UpdateFile& updater, std::int16_t& entryFlag);

}  // namespace veskor
