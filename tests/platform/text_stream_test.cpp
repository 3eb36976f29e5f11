// Text mode: what reading drops and where it stops, what writing adds,
// the console's echo of a line, and what a long write asks of the disk.
#include "platform/text_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/fake_system.h"
#include "support/pass.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

using platform::Sharing;

// Every line the line input gives for a file's bytes, with size bytes of room.
std::vector<std::string> linesOf(const std::string& bytes, std::size_t size = 120) {
  writeFile("IN", bytes);
  const platform::Handle handle = platform::openShared(platform::kHere, "IN", platform::kOpenRead, Sharing::kDenyNone);
  platform::TextStream* stream = platform::attachStream(handle, platform::StreamUse::kReading);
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

// A write stream on OUT; its handle, which the stream owns, into handle.
platform::TextStream* newOutput(platform::Handle* handle = nullptr) {
  const platform::Handle opened =
      platform::openShared(platform::kHere, "OUT", platform::kOpenWrite | platform::kOpenExclusive, Sharing::kDenyAll);
  if (handle != nullptr) *handle = opened;
  return opened != platform::kNoHandle ? platform::attachStream(opened, platform::StreamUse::kWriting) : nullptr;
}

TEST(TextStream, WritingPutsCarriageReturnBeforeEveryLineFeed) {
  Sandbox sandbox;
  platform::TextStream* stream = newOutput();
  ASSERT_NE(stream, nullptr);
  const std::string big(100000, '\n');
  ASSERT_TRUE(putText(*stream, "A\nB\r\nC", 6));
  ASSERT_TRUE(putText(*stream, big.data(), big.size()));
  ASSERT_TRUE(platform::closeStream(stream));
  std::string expected = "A\r\nB\r\r\nC";
  for (std::size_t i = 0; i < big.size(); ++i) expected += "\r\n";
  EXPECT_EQ(readFile("OUT"), expected);
}

TEST(TextStream, OutputReachesTheFileInBlocksUpTo64KiBBoundaries) {
  Sandbox sandbox;
  // In lockstep, so that each block is in the file when its write returns.
  FakeSystem fake;
  platform::Handle handle = platform::kNoHandle;
  platform::TextStream* stream = newOutput(&handle);
  ASSERT_NE(stream, nullptr);
  struct Step {
    std::string text;
    bool drain;          // then everything so far goes out
    std::size_t onDisk;  // bytes in the file after the step
  };
  const Step steps[] = {
      {std::string(65535, 'a'), false, 0},
      {"b", false, 65536},
      {std::string(300, '\n'), false, 65536},  // 600 bytes once translated
      {std::string(100000, 'c'), false, 131072},
      {"d", false, 131072},
      {"", true, 166137},
      // After a drain the next block ends on the next boundary, and the
      // ones after it on boundaries again.
      {std::string(30470, 'e'), false, 166137},
      {"e", false, 196608},
      {std::string(70000, 'f'), false, 262144},
      {"g", true, 266609},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(putText(*stream, step.text.data(), step.text.size()));
    if (step.drain) stream->drain();
    // Measured through the handle: the file is ours alone while it is open.
    platform::FileStatus measured;
    ASSERT_TRUE(platform::statusOf(handle, &measured));
    EXPECT_EQ(measured.size, static_cast<std::int64_t>(step.onDisk)) << "after " << step.text.size() << " bytes";
    EXPECT_EQ(stream->holds(), step.onDisk);
  }
  EXPECT_EQ(stream->put(), 266609u);
  ASSERT_TRUE(platform::closeStream(stream));
  EXPECT_EQ(readFile("OUT"), std::string(65535, 'a') + "b" + dosText(std::string(300, '\n')) +
                                 std::string(100000, 'c') + "d" + std::string(30471, 'e') + std::string(70000, 'f') +
                                 "g");
}

TEST(TextStream, ReadFailureGivesNoLineAndIsReported) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("IN", "FIRST\r\n" + std::string(70000, 'x') + "\r\nLAST\r\n");
  const platform::Handle handle = platform::openShared(platform::kHere, "IN", platform::kOpenRead, Sharing::kDenyNone);
  platform::TextStream* stream = platform::attachStream(handle, platform::StreamUse::kReading);
  fake.failCall(Op::kRead, fake.calls(Op::kRead) + 2, EIO);
  char line[120];
  long lines = 0;
  while (stream->getLine(line, sizeof line) >= 0) ++lines;
  EXPECT_TRUE(stream->readFailed());
  EXPECT_LT(lines, 70000 / 119 + 3);
  platform::closeStream(stream);
}

// Numbers from a fixed seed, so that a failure is the same every run.
struct Random {
  std::uint32_t state;
  unsigned next(unsigned below) {
    state = state * 1664525U + 1013904223U;
    return (state >> 8) % below;
  }
};

// The line input as DOS gave it: CRs dropped, nothing from a Ctrl-Z on,
// chunks of at most size - 1 bytes up to and including a line feed.
std::vector<std::string> modelLines(const std::string& bytes, std::size_t size) {
  std::string text;
  for (const char c : bytes.substr(0, bytes.find('\x1A'))) {
    if (c != '\r') text += c;
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = std::min(size - 1, text.size() - at);
    const std::size_t lineFeed = text.find('\n', at);
    if (lineFeed != std::string::npos && lineFeed - at + 1 < length) length = lineFeed - at + 1;
    lines.push_back(text.substr(at, length));
    at += length;
  }
  return lines;
}

// Lines of every length around the whole-vector steps and the chunk size,
// ended by CR LF, by LF or by nothing, with lone CRs and zero bytes.
std::string mixedListing(Random& random, std::size_t size) {
  std::string bytes;
  while (bytes.size() < size) {
    const unsigned length = random.next(10) == 0 ? 80 + random.next(70) : random.next(96);
    for (unsigned i = 0; i < length; ++i) {
      const unsigned kind = random.next(200);
      bytes += kind == 0 ? '\r' : kind == 1 ? '\0' : static_cast<char>('A' + random.next(58));
    }
    const unsigned end = random.next(8);
    bytes += end == 0 ? "" : end < 4 ? "\n" : "\r\n";
  }
  return bytes;
}

TEST(TextStream, LineInputAgreesWithTheModel) {
  Sandbox sandbox;
  Random random{1993};
  // Past several 64 KiB blocks, so that lines cross block ends; one input
  // ends at a Ctrl-Z in the middle of a block.
  const std::string plain = mixedListing(random, 300000);
  const std::string whole = mixedListing(random, 200000);
  const std::string cut = whole.substr(0, 150001) + '\x1A' + whole.substr(150001);
  for (const std::string* bytes : {&plain, &cut}) {
    for (const std::size_t size : {120, 96, 82, 81, 80, 79, 40, 2}) {
      EXPECT_EQ(linesOf(*bytes, size), modelLines(*bytes, size)) << "room " << size;
    }
  }
}

TEST(TextStream, LineInputWritesNothingPastTheLineBuffer) {
  Sandbox sandbox;
  Random random{7};
  writeFile("IN", mixedListing(random, 100000));
  for (const std::size_t size : {120, 96, 95, 90, 82, 81, 80, 79, 16, 1}) {
    const platform::Handle handle =
        platform::openShared(platform::kHere, "IN", platform::kOpenRead, Sharing::kDenyNone);
    platform::TextStream* stream = platform::attachStream(handle, platform::StreamUse::kReading);
    std::string buffer(size + 64, '#');
    while (stream->getLine(buffer.data(), size) >= 0) {
    }
    EXPECT_EQ(buffer.substr(size), std::string(64, '#')) << "room " << size;
    platform::closeStream(stream);
  }
}

TEST(TextStream, DiskTextAgreesWithTheModelAndStaysInItsRoom) {
  Random random{42};
  // Texts of every length up to a few steps, with no line feed, a few,
  // many and nothing else, into exactly twice their length.
  for (const unsigned density : {0U, 3U, 40U, 200U, 1000U}) {
    for (std::size_t size = 0; size <= 300; ++size) {
      std::string text;
      for (std::size_t i = 0; i < size; ++i) text += random.next(1000) < density ? '\n' : 'a' + random.next(26);
      std::string out(2 * size + 32, '#');
      const std::size_t length = platform::toDiskText(text.data(), size, out.data());
      ASSERT_EQ(out.substr(0, length), dosText(text)) << "size " << size << ", density " << density;
      ASSERT_EQ(out.substr(2 * size), std::string(32, '#')) << "size " << size << ", density " << density;
    }
  }
}

TEST(Console, EchoOfAChunkIsItsTextModeBytes) {
  FakeSystem fake;
  fake.capture = true;
  platform::Console& console = platform::console();
  console.flush();
  fake.out.clear();
  std::string expected;
  // Chunks with and without their line feed, short and long, and enough
  // of them that the console's buffer fills and is written in between.
  Random random{3};
  char line[120];
  for (int i = 0; i < 3000; ++i) {
    const std::size_t size = 1 + random.next(119);
    for (std::size_t c = 0; c < size; ++c) line[c] = static_cast<char>('A' + random.next(26));
    if (random.next(3) != 0) line[size - 1] = '\n';
    console.writeLine(platform::PaddedLine::inRoom(line, size));
    expected += dosText(std::string(line, size));
  }
  console.flush();
  EXPECT_EQ(fake.out, expected);
}

}  // namespace
}  // namespace veskor::testing
