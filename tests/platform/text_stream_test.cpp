// Text mode: what reading drops and where it stops, what writing adds.
#include "platform/text_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos.h"
#include "support/fake_system.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

using platform::Access;
using platform::Creation;
using platform::Sharing;

// Every line the line input gives for a file's bytes, with size bytes of room.
std::vector<std::string> linesOf(const std::string& bytes, std::size_t size = 120) {
  writeFile("IN", bytes);
  const platform::Handle handle = platform::openShared("IN", Access::kReadOnly, Sharing::kDenyNone, Creation::kNever);
  platform::TextStream* stream = platform::attachStream(handle);
  std::vector<std::string> lines;
  std::vector<char> line(size);
  for (long length; (length = stream->getLine(line.data(), size)) >= 0;) {
    EXPECT_EQ(line[static_cast<std::size_t>(length)], '\0');
    lines.emplace_back(line.data(), static_cast<std::size_t>(length));
  }
  platform::closeStream(stream);
  return lines;
}

TEST(TextStream, ReadingDropsCarriageReturnsAndStopsAtCtrlZ) {
  Sandbox sandbox;
  using Lines = std::vector<std::string>;
  EXPECT_EQ(linesOf("ONE\r\nTWO\nTH\rREE\r\n"), (Lines{"ONE\n", "TWO\n", "THREE\n"}));
  EXPECT_EQ(linesOf("KEPT\r\nCUT\x1A"
                    "AFTER\r\nMORE\r\n"),
            (Lines{"KEPT\n", "CUT"}));
  EXPECT_EQ(linesOf("\x1A"
                    "NOTHING"),
            Lines{});
  EXPECT_EQ(linesOf(""), Lines{});
  EXPECT_EQ(linesOf("\r\r\r"), Lines{});
  EXPECT_EQ(linesOf("NO LINE FEED"), Lines{"NO LINE FEED"});
  EXPECT_EQ(linesOf(std::string("ZERO\0BYTE\n", 10)), Lines{std::string("ZERO\0BYTE\n", 10)});
  // A line longer than the room comes in pieces of size - 1 bytes.
  EXPECT_EQ(linesOf("ABCDEFG\n", 4), (Lines{"ABC", "DEF", "G\n"}));
}

TEST(TextStream, LinesAcrossBlockBoundaries) {
  Sandbox sandbox;
  // CR LF pairs split by the 64 KiB read blocks, and a Ctrl-Z in a later block.
  std::string bytes;
  std::vector<std::string> expected;
  for (int i = 0; bytes.size() < 200000; ++i) {
    const std::string text = "LINE " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x');
    bytes += text + "\r\n";
    expected.push_back(text + "\n");
  }
  bytes +=
      "\x1A"
      "GARBAGE\r\n";
  EXPECT_EQ(linesOf(bytes), expected);
}

TEST(TextStream, WritingPutsCarriageReturnBeforeEveryLineFeed) {
  Sandbox sandbox;
  const platform::Handle handle =
      platform::openShared("OUT", Access::kWriteOnly, Sharing::kDenyAll, Creation::kExclusive);
  ASSERT_NE(handle, platform::kNoHandle);
  platform::TextStream* stream = platform::attachStream(handle);
  const std::string big(100000, '\n');
  ASSERT_TRUE(stream->write("A\nB\r\nC", 6));
  ASSERT_TRUE(stream->write(big.data(), big.size()));
  ASSERT_TRUE(platform::closeStream(stream));
  std::string expected = "A\r\nB\r\r\nC";
  for (std::size_t i = 0; i < big.size(); ++i) expected += "\r\n";
  EXPECT_EQ(readFile("OUT"), expected);
}

TEST(TextStream, ReadFailureGivesNoLineAndIsReported) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("IN", "FIRST\r\n" + std::string(70000, 'x') + "\r\nLAST\r\n");
  const platform::Handle handle = platform::openShared("IN", Access::kReadOnly, Sharing::kDenyNone, Creation::kNever);
  platform::TextStream* stream = platform::attachStream(handle);
  fake.failCall(Op::kRead, fake.calls(Op::kRead) + 2, EIO);
  char line[120];
  long lines = 0;
  while (stream->getLine(line, sizeof line) >= 0) ++lines;
  EXPECT_TRUE(stream->readFailed());
  EXPECT_LT(lines, 70000 / 119 + 3);
  platform::closeStream(stream);
}

}  // namespace
}  // namespace veskor::testing
