// The listing line rules.
#include "listing/listing_rules.h"

#include <cstring>
#include <utility>

#include "platform/text_stream.h"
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

using platform::Bytes;
using platform::loadBytes;
using platform::storeBytes;
using Signed = signed char __attribute__((vector_size(platform::kVectorSize)));

// 0x20 for each capital, 0 for every other byte. Moved by 0x80 - 'A', the
// capitals are the 26 lowest signed bytes.
Bytes capitals(Bytes bytes) {
  const Signed moved = reinterpret_cast<Signed>(bytes + (0x80 - 'A'));
  return reinterpret_cast<Bytes>(moved < -128 + 26) & 0x20;
}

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

}  // namespace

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

namespace {

// lowerLine for a line of at most kLineWhole bytes in a buffer with room
// for them, its range starting at column first: the vectors from the one
// that holds that column to kLineWhole, a fixed count, and no branch on
// the line's length. Bytes from length on are stored back as they were.
template <std::size_t first, std::size_t... vector>
[[gnu::always_inline]] inline void lowerWhole(char* line, std::size_t length, std::index_sequence<vector...>) {
  constexpr Signed kIndex = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static_assert(platform::kLineWhole < 128, "columns compare as signed bytes");
  Signed end;
  std::memset(&end, static_cast<int>(length), sizeof end);
  constexpr std::size_t kSkipped = first / sizeof(Bytes);
  const auto step = [&](std::size_t at) {
    const Signed index = kIndex + static_cast<signed char>(at);
    Signed inside = index < end;
    if (at < first) inside &= index >= static_cast<signed char>(first);
    const Bytes bytes = loadBytes(line + at);
    storeBytes(line + at, bytes + (capitals(bytes) & reinterpret_cast<Bytes>(inside)));
  };
  (step((kSkipped + vector) * sizeof(Bytes)), ...);
}

template <std::size_t first>
[[gnu::always_inline]] inline void lowerWhole(char* line, std::size_t length) {
  lowerWhole<first>(line, length,
                    std::make_index_sequence<platform::kLineWhole / sizeof(Bytes) - first / sizeof(Bytes)>());
}

}  // namespace

void lowerLine(char* line, std::size_t from, std::size_t length, std::size_t capacity) {
  if (length <= platform::kLineWhole && capacity >= platform::kLineWhole) {
    if (from == 0) return lowerWhole<0>(line, length);
    if (from == kDescriptionColumn) return lowerWhole<kDescriptionColumn>(line, length);
  }
  if (from < length) lowerText(line + from, length - from);
}

void lowerDescription(char* text, std::size_t length, std::size_t capacity) {
  lowerLine(text, kDescriptionColumn, length, capacity);
}

void convertLine(UpdateFile& updater, std::int16_t& entryFlag) {
  char* text = updater.line();
  const std::size_t length = updater.lineLength();
  // The continuation test comes first: a continuation line never counts as
  // a file entry line, whatever its date columns hold. The four bytes are
  // compared at once; a shorter line fails at its zero terminator.
  if (std::memcmp(text, kContinuation, 4) == 0) {
    if (entryFlag == 1) lowerLine(text, 0, length, UpdateFile::kLineSize);
    return;
  }
  // The latch answers without a call.
  entryFlag = entrySeen == 1 ? 1 : isFileEntry(text, length);
  if (entryFlag == 1) {
    lowerDescription(text, length, UpdateFile::kLineSize);
    updater.showLine();
  }
}

}  // namespace veskor
