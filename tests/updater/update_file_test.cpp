// UpdateFile: buffer sizing, appends and flushes, the comparison, the
// removal of its temporary file and copyRest.
#include "updater/update_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "driver/conversion.h"
#include "platform/console.h"
#include "platform/files.h"
#include "support/fake_system.h"
#include "support/pass.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

std::string capturedConsole(FakeSystem& fake) {
  platform::console().flush();
  std::string text = fake.out;
  fake.out.clear();
  return text;
}

TEST(UpdateFile, BufferIsSizedFromListingAndFreeMemory) {
  const std::pair<std::size_t, unsigned> cases[] = {{1000, 1000}, {100000, 39488}, {40000, 39488}, {39999, 39999}};
  for (const auto& [length, size] : cases) {
    Sandbox sandbox;
    FakeSystem fake;
    fake.memory = 40544;  // a free-memory figure of 40,000
    writeFile("DIR1", std::string(length, 'x'));
    UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
    EXPECT_EQ(updater.sourceLength(), static_cast<std::int32_t>(length));
    EXPECT_EQ(updater.bufferSize(), size) << length;
    EXPECT_EQ(updater.bufferFree(), size);
    EXPECT_STREQ(updater.tempName(), "TMP1.$$$");
  }
}

TEST(UpdateFile, SmallListingIsFlushedAfterEveryLine) {
  Sandbox sandbox;
  FakeSystem fake;
  fake.capture = true;
  const PassResult result = convertInProcess(fake, "ONE\nTWO\nTHREE\n", true);
  EXPECT_EQ(result.written, "ONE\r\nTWO\r\nTHREE\r\n");
  // Three automatic flushes and the final one, each with its report.
  EXPECT_EQ(result.console,
            "\tBuffer flushed to TMP1.$$$  I/O Buffer size 14\r\r\n"
            "\tBuffer flushed to TMP1.$$$  I/O Buffer size 14\r\r\n"
            "\tBuffer flushed to TMP1.$$$  I/O Buffer size 14\r\r\n"
            "\tBuffer flushed to TMP1.$$$  I/O Buffer size 14\r\r\n");
}

TEST(UpdateFile, AppendsFillTheBufferAndFlushBelow120Free) {
  Sandbox sandbox;
  FakeSystem fake;
  fake.capture = true;
  writeFile("DIR1", "HELLO\n");  // a listing of 6 bytes: one append fills it
  {
    UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
    updater.reportFlushes();
    ASSERT_EQ(updater.bufferSize(), 6);
    ASSERT_NE(updater.readLine(), nullptr);
    const int writesBefore = fake.calls(Op::kWrite);
    EXPECT_EQ(updater.writeLine(), updater.buffer()) << "the append flushed, so the result is buf";
    EXPECT_EQ(updater.bufferFree(), 6);
    updater.flushToDisk();
    EXPECT_EQ(fake.calls(Op::kWrite), writesBefore + 1) << "the final flush after an automatic one writes nothing more";
  }  // closed, so that the temporary file can be read where it is deny all
  EXPECT_EQ(readFile("TMP1.$$$"), "HELLO\r\n");
  EXPECT_EQ(countOf(capturedConsole(fake), "\tBuffer flushed to TMP1.$$$  I/O Buffer size 6\r\r\n"), 2);
}

TEST(UpdateFile, WriteLineReturnsTheLineWhenNothingWasFlushed) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1", std::string(500, 'A') + "\n");
  UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
  ASSERT_NE(updater.readLine(), nullptr);
  EXPECT_EQ(updater.lineLength(), 119u);
  EXPECT_EQ(updater.writeLine(), updater.line());
  EXPECT_EQ(updater.bufferFree(), 501 - 119);
  EXPECT_EQ(std::string(updater.buffer()), std::string(119, 'A')) << "the held text stays zero-terminated";
}

TEST(UpdateFile, HeldTextStaysZeroTerminatedLineAfterLine) {
  Sandbox sandbox;
  FakeSystem fake;
  fake.memory = 544 + 1024;  // a buffer of 512 bytes, flushed again and again
  // Lines of every length: short ones go into the buffer as whole lines
  // (copyLine), which carries bytes past them; longer ones are copied as
  // they are, over what earlier lines left.
  std::string listing;
  for (std::size_t i = 1; i < 120; ++i) listing += std::string(i - 1, static_cast<char>('A' + i % 26)) + "\n";
  writeFile("DIR1", listing);
  UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
  ASSERT_EQ(updater.bufferSize(), 512);
  std::string held;
  while (updater.readLine() != nullptr) {
    const std::size_t freeBefore = updater.bufferFree();
    held += std::string(updater.line(), updater.lineLength());
    updater.writeLine();
    if (updater.bufferFree() > freeBefore) held.clear();  // flushed
    ASSERT_EQ(std::string(updater.buffer()), held);
  }
}

TEST(UpdateFile, LongTextNeverOverrunsTheBuffer) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1", "SHORT\n");  // a buffer of 6 bytes
  std::string written;
  {
    UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
    updater.writeText("AB");
    updater.writeText("A TEXT FAR LONGER THAN THE WHOLE BUFFER\n");
    updater.writeText("CD");
    updater.flushToDisk();
  }
  EXPECT_EQ(readFile("TMP1.$$$"), "ABA TEXT FAR LONGER THAN THE WHOLE BUFFER\r\nCD");
}

TEST(UpdateFile, CompareLineAt) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1", "    INDENTED\nABC\n   \n");
  UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
  ASSERT_NE(updater.readLine(), nullptr);
  EXPECT_EQ(updater.compareLineAt("    ", 0), 0);
  EXPECT_EQ(updater.compareLineAt("INDENTED", 4), 0);
  EXPECT_EQ(updater.compareLineAt("", 3), 0);
  EXPECT_EQ(updater.compareLineAt("INDENTEE", 4), 'E' - 'D');
  ASSERT_NE(updater.readLine(), nullptr);
  EXPECT_EQ(updater.compareLineAt("    ", 0), ' ' - 'A');
  EXPECT_EQ(updater.compareLineAt("\xE9", 0), 0xE9 - 'A') << "bytes compare as 0 to 255";
  ASSERT_NE(updater.readLine(), nullptr);
  EXPECT_EQ(updater.compareLineAt("    ", 0), ' ' - '\n');
  EXPECT_EQ(updater.compareLineAt("  \n ", 1), ' ') << "the line's end counts as a zero byte";
}

TEST(UpdateFile, RemoveTempRemovesOnlyItsOwnFile) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1", "TEXT\n");
  {
    UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
    ASSERT_TRUE(exists("TMP1.$$$"));
    updater.removeTemp();
  }  // on Windows an open file's name goes only when it is closed
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"});
  {
    UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
    // Another program moves the temporary file away and puts a file of its
    // own under the name: that is not the updater's to remove.
    ASSERT_STREQ(updater.tempName(), "TMP2.$$$");
    ASSERT_EQ(std::rename("TMP2.$$$", "MOVED"), 0);
    writeFile("TMP2.$$$", "SOMEONE ELSE'S\n");
    updater.removeTemp();
  }
  EXPECT_EQ(readFile("TMP2.$$$"), "SOMEONE ELSE'S\n");
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "MOVED", "TMP2.$$$"}));
  EXPECT_EQ(readFile("DIR1"), "TEXT\n");
}

TEST(UpdateFile, CopyRestCopiesTheUnreadTextAsText) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1",
            "FIRST\r\nSECOND\r\nTHIRD\x1A"
            "JUNK");
  {
    UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
    ASSERT_NE(updater.readLine(), nullptr);
    updater.copyRest();
    updater.copyRest();  // at the end: writes nothing
  }
  EXPECT_EQ(readFile("TMP1.$$$"), "SECOND\r\nTHIRD");
}

TEST(UpdateFile, GeneratedNameTakenMeanwhileIsPassedOver) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1", "NEW\n");
  // TMP1.$$$ appears after the name was picked, before the create.
  fake.refuseOpens("TMP1.$$$", 1, EEXIST);
  UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
  EXPECT_STREQ(updater.tempName(), "TMP2.$$$");
}

}  // namespace
}  // namespace veskor::testing
