// The fast paths over lines against their plain versions: every length
// around the vector sizes, every position of a line's end, bytes around
// what each path may touch.
#include "platform/line_vectors.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "support/line_references.h"

namespace veskor::testing {
namespace {

// Bytes that a path must tell apart: capitals, their neighbours, the
// line input's stops, high bytes and zero.
constexpr char kMixed[] = "ABCxyz@[`{\x80\xC1Z09 AZaz\n\0QR\rSTU\x1AVW";
const std::string kPattern(kMixed, sizeof kMixed - 1);

std::string mixed(std::size_t size, std::size_t shift) {
  std::string text;
  while (text.size() < size + shift) text += kPattern;
  return text.substr(shift, size);
}

TEST(LowerText, OnlyCapitalLettersChange) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  std::string lowered = all;
  platform::lowerText(lowered.data(), lowered.size());
  for (int byte = 0; byte < 256; ++byte) {
    const int expected = byte >= 'A' && byte <= 'Z' ? byte + 0x20 : byte;
    EXPECT_EQ(static_cast<unsigned char>(lowered[static_cast<std::size_t>(byte)]), expected) << byte;
  }
}

TEST(LowerText, AgreesWithThePlainVersionAndStopsAtItsEnd) {
  for (std::size_t length = 0; length <= 70; ++length) {
    std::string text = mixed(length, length % 5) + "GUARD";
    std::string expected = text;
    lowerTextPlainly(expected.data(), length);
    platform::lowerText(text.data(), length);
    EXPECT_EQ(text, expected) << length;
  }
}

// The padded line: the updater's buffer of 120, lines that fit a whole
// line's steps and lines that do not, from column 0 and column 34.
template <std::size_t first>
void checkLowerLine() {
  for (std::size_t length = 0; length < 120; ++length) {
    char buffer[120];
    for (std::size_t c = 0; c < sizeof buffer; ++c) {
      buffer[c] = c % 7 == 3 ? kMixed[c % (sizeof kMixed - 1)] : static_cast<char>('A' + c % 26);
    }
    std::string expected(buffer, sizeof buffer);
    lowerLinePlainly(expected.data(), length, first);
    platform::lowerLine<first>(platform::PaddedLine::inRoom(buffer, length));
    ASSERT_EQ(std::string(buffer, sizeof buffer), expected) << "from " << first << ", length " << length;
  }
}

TEST(LowerLine, GivesWhatTheTextGivesAndTouchesNothingElse) {
  checkLowerLine<0>();
  checkLowerLine<34>();
}

TEST(FindStop, AgreesWithThePlainVersion) {
  for (const bool lineFeeds : {true, false}) {
    for (std::size_t size = 0; size <= 70; ++size) {
      for (std::size_t shift = 0; shift < kPattern.size(); shift += 3) {
        // Room behind the text for the whole vectors read.
        const std::string text = mixed(size, shift) + std::string(16, 'x');
        EXPECT_EQ(platform::findStop(text.data(), size, lineFeeds), findStopPlainly(text.data(), size, lineFeeds))
            << "size " << size << ", shift " << shift << ", line feeds " << lineFeeds;
      }
    }
  }
}

TEST(FindLineEnd, FindsTheFirstStopOfAWholeLine) {
  // Each stop at every place of the whole line, and none in it.
  for (const char stop : {'\n', '\r', '\x1A'}) {
    for (std::size_t at = 0; at <= platform::kLineWhole; ++at) {
      std::string line = std::string(at, 'a') + stop + std::string(platform::kLineWhole, '\n');
      EXPECT_EQ(platform::findLineEnd(line.data()), at) << "stop " << int{stop} << " at " << at;
    }
  }
}

TEST(TakeLine, TakesTheUsualLineAsThePlainVersionDoes) {
  // Lines ended by LF, CR LF, a lone CR, a Ctrl-Z or nothing, at every
  // position up to and past a whole line, in blocks that end early and
  // into line buffers of various room.
  for (const std::string ending : {"\n", "\r\n", "\rX", "\x1A", "X"}) {
    for (std::size_t before = 0; before <= platform::kLineWhole + 2; ++before) {
      std::string block = std::string(before, 'a') + ending + "NEXT LINE\n";
      block += std::string(platform::kLineWhole, '\0');
      const std::size_t available = block.size() - platform::kLineWhole;
      for (const std::size_t size : {available, before + 1, before}) {
        for (const std::size_t room : {std::size_t{120}, std::size_t{81}, before + 1}) {
          if (size == 0 || room < 2) continue;
          char line[120];
          char plain[120];
          std::size_t length = 0;
          std::size_t plainLength = 0;
          const std::size_t used = platform::takeLine(block.data(), size, room, line, &length);
          const std::size_t plainUsed = takeLinePlainly(block.data(), size, room, plain, &plainLength);
          ASSERT_EQ(used, plainUsed) << "before " << before << ", size " << size << ", room " << room;
          if (used == 0) continue;
          ASSERT_EQ(length, plainLength);
          ASSERT_EQ(std::string(line, length + 1), std::string(plain, length + 1)) << "before " << before;
        }
      }
    }
  }
}

TEST(DiskText, AWholeLineAsTheTextGoesAndWithinItsRoom) {
  for (std::size_t length = 1; length <= platform::kLineWhole; ++length) {
    for (const bool ended : {true, false}) {
      char buffer[120];
      const std::string text = std::string(length - 1, 'a') + (ended ? '\n' : 'b');
      std::copy(text.begin(), text.end(), buffer);
      std::string out(platform::kLineWhole + 2 + 16, '#');
      const std::size_t size = platform::lineToDiskText(platform::PaddedLine::inRoom(buffer, length), out.data());
      std::string expected(2 * length, ' ');
      expected.resize(toDiskTextPlainly(text.data(), length, expected.data()));
      ASSERT_EQ(out.substr(0, size), expected) << length;
      ASSERT_EQ(out.substr(platform::kLineWhole + 2), std::string(16, '#')) << length;
    }
  }
}

TEST(CopyPastCaches, CopiesAsThePlainVersionAndNoFurther) {
  // Whole 64-byte lines and what is left, from sources at every offset
  // within a vector, into an aligned block with guard bytes behind it.
  alignas(16) static char to[65536 + 64];
  alignas(16) static char plain[65536 + 64];
  const std::string source = mixed(65536 + 16, 0);
  for (const std::size_t size : {0, 1, 15, 16, 63, 64, 65, 127, 128, 200, 4095, 65535, 65536}) {
    for (std::size_t shift = 0; shift < 16; shift += 5) {
      std::memset(to, '#', sizeof to);
      std::memset(plain, '#', sizeof plain);
      platform::copyPastCaches(to, source.data() + shift, size);
      copyPastCachesPlainly(plain, source.data() + shift, size);
      ASSERT_EQ(std::string(to, sizeof to), std::string(plain, sizeof plain)) << "size " << size << ", shift " << shift;
    }
  }
}

}  // namespace
}  // namespace veskor::testing
