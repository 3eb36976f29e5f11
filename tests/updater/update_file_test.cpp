// UpdateFile: buffer sizing, appends and flushes, the comparison, discard
// and copyRest, and the failures of construction.
#include "updater/update_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "driver/conversion.h"
#include "platform/console.h"
#include "support/fake_system.h"
#include "support/pass.h"
#include "support/child.h"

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
    UpdateFile updater("DIR1", UpdateFile::kOpenWaiting, nullptr);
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
  UpdateFile updater("DIR1", UpdateFile::kOpenWaiting, nullptr);
  updater.reportFlushes();
  ASSERT_EQ(updater.bufferSize(), 6);
  ASSERT_NE(updater.readLine(), nullptr);
  const int writesBefore = fake.calls(Op::kWrite);
  EXPECT_EQ(updater.writeLine(), updater.buffer()) << "the append flushed, so the result is buf";
  EXPECT_EQ(updater.bufferFree(), 6);
  updater.flushToDisk();
  EXPECT_EQ(fake.calls(Op::kWrite), writesBefore + 1) << "the final flush after an automatic one writes nothing more";
  EXPECT_EQ(readFile("TMP1.$$$"), "HELLO\r\n");
  EXPECT_EQ(countOf(capturedConsole(fake), "\tBuffer flushed to TMP1.$$$  I/O Buffer size 6\r\r\n"), 2);
}

TEST(UpdateFile, WriteLineReturnsTheLineWhenNothingWasFlushed) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1", std::string(500, 'A') + "\n");
  UpdateFile updater("DIR1", UpdateFile::kOpenWaiting, nullptr);
  ASSERT_NE(updater.readLine(), nullptr);
  EXPECT_EQ(updater.lineLength(), 119u);
  EXPECT_EQ(updater.writeLine(), updater.line());
  EXPECT_EQ(updater.bufferFree(), 501 - 119);
  EXPECT_EQ(std::string(updater.buffer()), std::string(119, 'A')) << "the held text stays zero-terminated";
}

TEST(UpdateFile, LongTextNeverOverrunsTheBuffer) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1", "SHORT\n");  // a buffer of 6 bytes
  std::string written;
  {
    UpdateFile updater("DIR1", UpdateFile::kOpenWaiting, nullptr);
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
  UpdateFile updater("DIR1", UpdateFile::kOpenWaiting, nullptr);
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

TEST(UpdateFile, DiscardDeletesTheTemporaryFile) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1", "TEXT\n");
  {
    UpdateFile updater("DIR1", UpdateFile::kOpenWaiting, nullptr);
    ASSERT_TRUE(exists("TMP1.$$$"));
    updater.discard();
    EXPECT_FALSE(exists("TMP1.$$$"));
  }
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"});
  EXPECT_EQ(readFile("DIR1"), "TEXT\n");
}

TEST(UpdateFile, CopyRestCopiesTheUnreadTextAsText) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1",
            "FIRST\r\nSECOND\r\nTHIRD\x1A"
            "JUNK");
  {
    UpdateFile updater("DIR1", UpdateFile::kOpenWaiting, nullptr);
    ASSERT_NE(updater.readLine(), nullptr);
    updater.copyRest();
    updater.copyRest();  // at the end: writes nothing
  }
  EXPECT_EQ(readFile("TMP1.$$$"), "SECOND\r\nTHIRD");
}

TEST(UpdateFile, GivenTemporaryNameIsOpenedWithoutTruncating) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1", "NEW\n");
  writeFile("MINE.TMP", "OLD TEXT");
  {
    UpdateFile updater("DIR1", UpdateFile::kOpenWaiting, "MINE.TMP");
    ASSERT_NE(updater.readLine(), nullptr);
    updater.writeLine();
    updater.flushToDisk();
  }
  EXPECT_EQ(readFile("MINE.TMP"), "NEW\r\nEXT");
}

TEST(UpdateFile, GeneratedNameTakenMeanwhileIsPassedOver) {
  Sandbox sandbox;
  FakeSystem fake;
  writeFile("DIR1", "NEW\n");
  // TMP1.$$$ appears after the name was picked, before the create.
  fake.refuseOpens("TMP1.$$$", 1, EEXIST);
  UpdateFile updater("DIR1", UpdateFile::kOpenWaiting, nullptr);
  EXPECT_STREQ(updater.tempName(), "TMP2.$$$");
}

struct FailureCase {
  const char* what;
  std::string listing;  // bytes of DIR1; empty text with noListing for a missing one
  std::function<void(FakeSystem&)> setUp;
  int status;
  std::string out;  // console bytes after the memory line
  std::string err;
  std::vector<std::string> files;  // left in the work directory
  bool exactOut = true;            // false: out need only be contained
};

TEST(UpdateFile, ConstructionAndWriteFailures) {
  const FailureCase cases[] = {
      {"an empty listing",
       "",
       nullptr,
       1,
       "\r\r\nError encountered allocating 0 bytes\a\r\n",
       "",
       {"DIR1", "TMP1.$$$"}},
      {"too little memory for any buffer",
       std::string(500, 'x'),
       [](FakeSystem& f) { f.memory = 1000; },
       1,
       "\r\r\nError encountered allocating 500 bytes\a\r\n",
       "",
       {"DIR1", "TMP1.$$$"}},
      {"no stream for the listing",
       "TEXT\n",
       [](FakeSystem& f) { f.failCall(Op::kAllocate, f.calls(Op::kAllocate) + 1, ENOMEM); },
       1,
       "\r\nError attaching stream to file!\a\r\n",
       "",
       {"DIR1"}},
      {"no stream for the temporary file",
       "TEXT\n",
       [](FakeSystem& f) { f.failCall(Op::kAllocate, f.calls(Op::kAllocate) + 4, ENOMEM); },
       1,
       "\r\nError attaching stream to file!\a\r\n",
       "",
       {"DIR1", "TMP1.$$$"}},
      {"the temporary file cannot be created",
       "TEXT\n",
       [](FakeSystem& f) { f.refuseOpens("TMP1.$$$", 1, ENOSPC); },
       255,
       "\r\nError encountered opening file!\a\r\n",
       "TMP1.$$$: No space left on device\r\n",
       {"DIR1"}},
      {"the write of the buffer fails",
       "TEXT\n",
       [](FakeSystem& f) { f.failCall(Op::kWrite, f.calls(Op::kWrite) + 1, ENOSPC); },
       1,
       "\r\r\nStart - Reading in DIR1  (5 Bytes)\r\n\tBuffer flushed to TMP1.$$$  I/O Buffer size 5\r\r\n"
       "\tBuffer flushed to TMP1.$$$  I/O Buffer size 5\r\r\n\r\r\nError encountered writing data to TMP1.$$$",
       "",
       {"DIR1", "TMP1.$$$"}},
      {"the sync of the temporary file fails",
       "TEXT\n",
       [](FakeSystem& f) { f.failCall(Op::kSync, f.calls(Op::kSync) + 1, EIO); },
       1,
       "\r\r\nStart - Reading in DIR1  (5 Bytes)\r\n\tBuffer flushed to TMP1.$$$  I/O Buffer size 5\r\r\n"
       "\tBuffer flushed to TMP1.$$$  I/O Buffer size 5\r\r\n\r\r\nError encountered writing data to TMP1.$$$",
       "",
       {"DIR1", "TMP1.$$$"}},
      {"a read failure in the middle of the listing",
       "FIRST\n" + std::string(70000, 'x') + "\nLAST\n",
       [](FakeSystem& f) { f.failCall(Op::kRead, f.calls(Op::kRead) + 2, EIO); },
       1,
       "\tBuffer flushed to TMP1.$$$  I/O Buffer size 64464\r\r\n\r\r\nError encountered reading DIR1\a\r\n",
       "",
       {"DIR1", "TMP1.$$$"},
       false},
  };
  for (const FailureCase& c : cases) {
    Sandbox sandbox;
    writeFile("DIR1", c.listing);
    const RunResult result = runInChild(sandbox, [&] {
      FakeSystem fake;
      if (c.setUp) c.setUp(fake);
      char program[] = "veskor";
      char listing[] = "DIR1";
      char* argv[] = {program, listing, nullptr};
      runConversion(2, argv);
    });
    EXPECT_EQ(result.status, c.status) << c.what;
    // Everything after the memory line, whatever figure it showed.
    ASSERT_TRUE(result.out.starts_with("\r\r\nMemory Available ")) << c.what;
    const std::string after = result.out.substr(result.out.find("\r\r\n", 4) + 3);
    if (c.exactOut) {
      EXPECT_EQ(after, c.out) << c.what;
    } else {
      EXPECT_TRUE(after.ends_with(c.out)) << c.what << ": " << after;
    }
    EXPECT_EQ(result.out.find("PROCESS COMPLETE!"), std::string::npos) << c.what;
    EXPECT_EQ(result.err, c.err) << c.what;
    EXPECT_EQ(readFile("DIR1"), c.listing) << c.what << ": the listing is unchanged";
    EXPECT_EQ(sandbox.files(), c.files) << c.what;
    if (c.out.find("allocating") != std::string::npos) {
      EXPECT_EQ(readFile("TMP1.$$$"), "") << c.what;
    }
  }
}

TEST(UpdateFile, OpenModeOtherThanOneOpensNothingAndFails) {
  Sandbox sandbox;
  writeFile("DIR1", "TEXT\n");
  const RunResult result = runInChild(sandbox, [&] { UpdateFile updater("DIR1", 0, nullptr); });
  EXPECT_EQ(result.out, "\r\nError encountered opening file!\a\r\n");
  EXPECT_EQ(result.err, "DIR1: Invalid argument\r\n");
  EXPECT_EQ(result.status, 255) << "never 0 after a failure";
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"});
}

TEST(UpdateFile, NameLongerThanTheSystemTakesIsRefusedWhole) {
  Sandbox sandbox;
  const std::string name(platform::kNameSize, 'N');
  const RunResult result = runInChild(sandbox, [&] { UpdateFile updater(name.c_str(), 1, nullptr); });
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "\r\nError encountered opening file!\a\r\n");
  EXPECT_EQ(result.err, name + ": File name too long\r\n");
  EXPECT_TRUE(sandbox.files().empty());
}

}  // namespace
}  // namespace veskor::testing
