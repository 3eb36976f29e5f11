// The listing line rules.
#include "listing/listing_rules.h"

#include "updater/update_file.h"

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

void lowerText(char* text, std::size_t length) {
  // One compare per byte and no branch the compiler cannot turn into
  // vector code: only 0x41 to 0x5A fall in the unsigned range.
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    text[i] = static_cast<char>(byte + (static_cast<unsigned char>(byte - 'A') < 26 ? 0x20 : 0));
  }
}

void lowerDescription(char* text, std::size_t length) {
  if (length > kDescriptionColumn) lowerText(text + kDescriptionColumn, length - kDescriptionColumn);
}

void convertLine(UpdateFile& updater, std::int16_t& entryFlag) {
  char* text = updater.line();
  const std::size_t length = updater.lineLength();
  // The continuation test comes first: a continuation line never counts as
  // a file entry line, whatever its date columns hold.
  if (updater.compareLineAt(kContinuation, 0) == 0) {
    if (entryFlag == 1) lowerText(text, length);
    return;
  }
  entryFlag = isFileEntry(text, length);
  if (entryFlag == 1) {
    lowerDescription(text, length);
    updater.showLine();
  }
}

}  // namespace veskor
