// The listing line rules.
#include "listing/listing_rules.h"

#include <cstring>

namespace veskor {

// Until a line passes the date test, isFileEntry examines the text it is given; after that it
// answers 1 from this latch, even for an empty line.
std::int16_t entrySeen = 0;

namespace {

constexpr std::size_t kFirstDash = 25;
constexpr std::size_t kSecondDash = 28;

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
  // Any digits pass, so 99-99-99 sets the latch too; column 30 makes 31 bytes the shortest line
  // that can.
  for (const std::int16_t column : kDateDigitColumns) {
    if (!holdsDigit(text, length, static_cast<std::size_t>(column))) return 0;
  }
  entrySeen = 1;
  return 1;
}

}  // namespace veskor
