// The keyboard during a wait: keystrokes from a file or a pipe, and what
// a terminal sends for one key.
#include "platform/keys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/fake_system.h"

namespace veskor::testing {
namespace {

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
    EXPECT_EQ(platform::readKey(), static_cast<unsigned char>(sequence[std::string(sequence).size() - 1]));
    EXPECT_FALSE(platform::keyWaiting()) << sequence;
  }
  fake.typeKey(0, 27);  // a lone ESC
  ASSERT_TRUE(platform::keyWaiting());
  EXPECT_EQ(platform::readKey(), 27);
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
      ASSERT_TRUE(more) << c.what << ": the keystroke ended early";
      more = decoder.take(byte);
    }
    if (more) decoder.end();
    std::vector<int> keys(static_cast<std::size_t>(decoder.count()));
    for (int n = 0; n < decoder.count(); ++n) keys[static_cast<std::size_t>(n)] = decoder.key(n);
    EXPECT_EQ(keys, c.keys) << c.what;
  }
}

}  // namespace
}  // namespace veskor::testing
