// The listing line rules.
#include "listing/listing_rules.h"

#include <cstring>

namespace veskor {

std::int16_t entrySeen = 0;

namespace {

constexpr std::size_t kFirstDash = 25;
constexpr std::size_t kSecondDash = 28;
constexpr char kContinuation[] = "    ";

bool holds(const char* text, std::size_t length, std::size_t column, char wanted) {
  return column < length && text[column] == wanted;
}

bool holdsDigit(const char* text, std::size_t length, std::size_t column) {
  return column < length && text[column] >= '0' && text[column] <= '9';
}

}  // namespace

std::int16_t isFileEntry(const char* text, std::size_t length) {
  if (entrySeen == 1) return 1;
  if (!holds(text, length, kFirstDash, '-') || !holds(text, length, kSecondDash, '-')) return 0;
  for (const std::int16_t column : kDateDigitColumns) {
    if (!holdsDigit(text, length, static_cast<std::size_t>(column))) return 0;
  }
  entrySeen = 1;
  return 1;
}

bool convertLine(platform::PaddedLine line, std::int16_t& entryFlag) {
  // The continuation test comes first: a continuation line never counts as
  // a file entry line, whatever its date columns hold. The four bytes are
  // compared at once; a shorter line fails at its zero terminator.
  if (std::memcmp(line.data(), kContinuation, 4) == 0) {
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
