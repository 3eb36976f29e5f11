// The keyboard during a wait: keystrokes from a file or a pipe, and what
// a terminal sends for one key.
#include "platform/keys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/fake_system.h"

namespace veskor::testing {
namespace {

// Types bytes into a fake system at set times and checks which keys keyWaiting and readKey then
// hand out. Without a terminal a byte is a key by itself; on a terminal the bytes of a keystroke
// that starts with ESC are joined, and two reads return it: 0, then its last byte. The fake is
// built, and terminalInput set, before resetKeys and the first key. The last test feeds
// TerminalKeyDecoder directly, with no clock.
TEST(Keys, EachByteIsAKeystrokeWhenInputIsNotATerminal) {
  FakeSystem fake;
  platform::resetKeys();
  EXPECT_FALSE(platform::keyWaiting());
  fake.typeKey(0, 'x');
  fake.typeKey(0, 27);
  EXPECT_TRUE(platform::keyWaiting());
  EXPECT_TRUE(platform::keyWaiting()) << "the key stays until it is read";
  EXPECT_EQ(platform::readKey(), 'x');
  EXPECT_EQ(platform::readKey(), 27);
  EXPECT_FALSE(platform::keyWaiting());
}

TEST(Keys, TerminalEscapeSequenceIsOneKeyNotEscape) {
  FakeSystem fake;
  fake.terminalInput = true;
  platform::resetKeys();
  for (const char* sequence : {"\x1b[A", "\x1b[1;5C", "\x1bOP"}) {
    for (const char* c = sequence; *c != '\0'; ++c) fake.typeKey(0, static_cast<unsigned char>(*c));
    ASSERT_TRUE(platform::keyWaiting());
    EXPECT_EQ(platform::readKey(), 0) << sequence;
    // The bytes between ESC and the last one are dropped: ESC [ 1 ; 5 C reads as 0 and 'C', so the
    // modifier is lost.
    EXPECT_EQ(platform::readKey(), static_cast<unsigned char>(sequence[std::string(sequence).size() - 1]));
    EXPECT_FALSE(platform::keyWaiting()) << sequence;
  }
  fake.typeKey(0, 27);  // a lone ESC
  ASSERT_TRUE(platform::keyWaiting());
  EXPECT_EQ(platform::readKey(), 27);
}

// Keys typed during the one-second pause of a wait step: on a terminal the
// times of the bytes decide which make one key, through a pipe they do not.
TEST(Keys, WhatIsTypedDuringAPause) {
  struct Case {
    const char* what;
    bool terminal;
    std::vector<std::pair<long long, int>> typed;  // the time of each byte in the pause, and the byte
    std::vector<int> keys;                         // as readKey hands them out after the pause
  };
  // The gap between neighbouring bytes decides, not the total: up to 50 ms joins, so 300 and 350
  // make Alt-x while 300 and 351 make two keys. Six bytes 30 ms apart stay one key over 150 ms.
  // When 'A' comes 99 ms after '[', the sequence closes as 0 and '[', and 'A' stands alone.
  const Case cases[] = {
      {"ESC, then x 300 ms later: ESC and x", true, {{300, 27}, {600, 'x'}}, {27, 'x'}},
      {"ESC and x 40 ms apart: Alt-x", true, {{300, 27}, {340, 'x'}}, {0, 'x'}},
      {"ESC and x 50 ms apart: still Alt-x", true, {{300, 27}, {350, 'x'}}, {0, 'x'}},
      {"ESC and x 51 ms apart: ESC and x", true, {{300, 27}, {351, 'x'}}, {27, 'x'}},
      {"an arrow's bytes within a few ms: one key", true, {{300, 27}, {302, '['}, {303, 'A'}}, {0, 'A'}},
      {"a sequence in bytes 30 ms apart, 150 ms in all: one key",
       true,
       {{300, 27}, {330, '['}, {360, '1'}, {390, ';'}, {420, '5'}, {450, 'C'}},
       {0, 'C'}},
      {"a sequence whose end comes late: what came, then a key",
       true,
       {{300, 27}, {301, '['}, {400, 'A'}},
       {0, '[', 'A'}},
      {"a lone ESC", true, {{300, 27}}, {27}},
      {"ESC at the end of the pause, the rest of its sequence after it",
       true,
       {{990, 27}, {1010, '['}, {1011, 'A'}},
       {0, 'A'}},
      {"several keys in one pause, each whole",
       true,
       {{100, 'a'}, {300, 27}, {301, '['}, {301, 'B'}, {700, 27}},
       {'a', 0, 'B', 27}},
      {"through a pipe each byte is a key, however close", false, {{300, 27}, {301, '['}, {301, 'A'}}, {27, '[', 'A'}},
      {"through a pipe ESC and x far apart", false, {{300, 27}, {600, 'x'}}, {27, 'x'}},
  };
  for (const Case& c : cases) {
    FakeSystem fake;
    fake.terminalInput = c.terminal;
    platform::resetKeys();
    for (const auto& [at, byte] : c.typed) fake.typeKey(at, static_cast<unsigned char>(byte));
    platform::pauseSeconds(1);
    // Checked before any key is read: with ESC at 990 and '[' at 1010 the pause must still end at
    // 1000, and the rest of the sequence is picked up afterwards.
    EXPECT_EQ(fake.clockMs, 1000) << c.what << ": the pause lasts one second";
    // keyWaiting has to stay true between a 0 and the byte that follows it, or the loop would stop
    // with half a keystroke.
    std::vector<int> keys;
    while (platform::keyWaiting()) keys.push_back(platform::readKey());
    EXPECT_EQ(keys, c.keys) << c.what;
  }
}

TEST(TerminalKeyDecoder, WhatTheBytesOfOneKeystrokeStandFor) {
  struct Case {
    const char* what;
    std::vector<int> bytes;  // -1: the end of the input
    std::vector<int> keys;
  };
  const Case cases[] = {
      {"a letter", {'x'}, {'x'}},
      {"ESC that nothing follows", {27}, {27}},
      {"an arrow", {27, '[', 'A'}, {0, 'A'}},
      {"an arrow with Ctrl", {27, '[', '1', ';', '5', 'C'}, {0, 'C'}},
      {"a function key", {27, 'O', 'P'}, {0, 'P'}},
      {"Alt and a letter", {27, 'x'}, {0, 'x'}},
      {"a sequence cut off after its bracket", {27, '['}, {0, '['}},
      {"a sequence cut off in its parameters", {27, '[', '1'}, {0, '1'}},
      {"a function key cut off", {27, 'O'}, {0, 'O'}},
      {"ESC and then the end of the input", {27, -1}, {0, 0}},
  };
  for (const Case& c : cases) {
    platform::TerminalKeyDecoder decoder;
    bool more = true;
    for (const int byte : c.bytes) {
      // take returns false once the keystroke is complete, so a case may hold no byte beyond that
      // point.
      ASSERT_TRUE(more) << c.what << ": the keystroke ended early";
      more = decoder.take(byte);
    }
    // Only a keystroke still open is ended by hand: 27 alone then gives 27, while 27 and '[' give
    // 0 and '['.
    if (more) decoder.end();
    std::vector<int> keys(static_cast<std::size_t>(decoder.count()));
    for (int n = 0; n < decoder.count(); ++n) keys[static_cast<std::size_t>(n)] = decoder.key(n);
    EXPECT_EQ(keys, c.keys) << c.what;
  }
}

}  // namespace
}  // namespace veskor::testing
