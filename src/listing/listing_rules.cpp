// The listing line rules.
#include "listing/listing_rules.h"

#include <cstring>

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

namespace {

using Bytes = unsigned char __attribute__((vector_size(16)));

// A byte is a capital exactly when, less 'A', it is below 26 as an
// unsigned number; capitals get 0x20 added.
Bytes lowered(Bytes bytes) {
  const Bytes capitals = reinterpret_cast<Bytes>((bytes - 'A') < 26);
  return bytes + (capitals & 0x20);
}

}  // namespace

void lowerText(char* text, std::size_t length) {
  Bytes bytes;
  if (length < sizeof bytes) {
    // Through a buffer of its own, so that nothing past the end is read.
    unsigned char part[sizeof bytes] = {};
    std::memcpy(part, text, length);
    std::memcpy(&bytes, part, sizeof bytes);
    bytes = lowered(bytes);
    std::memcpy(text, &bytes, length);
    return;
  }
  for (std::size_t i = 0; i + sizeof bytes <= length; i += sizeof bytes) {
    std::memcpy(&bytes, text + i, sizeof bytes);
    bytes = lowered(bytes);
    std::memcpy(text + i, &bytes, sizeof bytes);
  }
  // The last sixteen bytes once more: lowercasing twice changes nothing,
  // so the overlap with the loop is harmless.
  std::memcpy(&bytes, text + length - sizeof bytes, sizeof bytes);
  bytes = lowered(bytes);
  std::memcpy(text + length - sizeof bytes, &bytes, sizeof bytes);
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
