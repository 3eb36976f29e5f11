// The plain, byte-at-a-time versions of the fast paths over lines
// (platform/line_vectors.h), written for the tests and the fuzzer to hold
// the vector code to: the same contract, none of the cleverness.
#pragma once

#include <cstddef>

namespace veskor::testing {

// Lowercases "A" to "Z"; every other byte stays.
void lowerTextPlainly(char* text, std::size_t length);
// A line of length bytes lowercased from column first on, as lowerLine
// does it; nothing past the line changes.
void lowerLinePlainly(char* line, std::size_t length, std::size_t first);
// A CR before every LF, into out; the translated length.
std::size_t toDiskTextPlainly(const char* text, std::size_t size, char* out);
// The first line feed, carriage return or Ctrl-Z in the size bytes at
// from (without lineFeeds, only the last two); size when there is none.
std::size_t findStopPlainly(const char* from, std::size_t size, bool lineFeeds);
// The line input's usual line, as takeLine takes it: the bytes of from
// that it took (0 when the line is another kind), the line with its LF and
// a terminator in line, and its length.
std::size_t takeLinePlainly(const char* from, std::size_t size, std::size_t room, char* line, std::size_t* length);

// A copy, byte by byte.
void copyPastCachesPlainly(char* to, const char* from, std::size_t size);

}  // namespace veskor::testing
