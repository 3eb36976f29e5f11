// UpdateFile: buffer sizing, appends and flushes, and the removal of its
// temporary file.
#include "updater/update_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "driver/conversion.h"
#include "platform/console.h"
#include "platform/files.h"
#include "support/fake_system.h"
#include "support/model.h"
#include "support/pass.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

// What each test here starts from: a directory of its own, made the
// current one, and the scripted System in place with the console kept.
struct InProcess {
  InProcess() { fake.capture = true; }
  // The console's text since the last look.
  std::string console() {
    platform::console().flush();
    std::string text = fake.out;
    fake.out.clear();
    return text;
  }

  Sandbox sandbox;
  FakeSystem fake;
};

TEST(UpdateFile, BufferIsSizedFromListingAndFreeMemory) {
  // The size shows in every flush's report line.
  const std::pair<std::size_t, unsigned> cases[] = {{1000, 1000}, {100000, 39488}, {40000, 39488}, {39999, 39999}};
  for (const auto& [length, size] : cases) {
    InProcess run;
    run.fake.memory = 40544;  // a free-memory figure of 40,000
    const PassResult result = convertInProcess(run.fake, std::string(length, 'x'), true);
    EXPECT_EQ(result.written.size(), length) << length;
    EXPECT_TRUE(
        result.console.starts_with("\tBuffer flushed to TMP1.$$$  I/O Buffer size " + std::to_string(size) + "\r\r\n"))
        << length << ": " << result.console.substr(0, 80);
  }
}

TEST(UpdateFile, SmallListingIsFlushedAfterEveryLine) {
  InProcess run;
  const PassResult result = convertInProcess(run.fake, "ONE\nTWO\nTHREE\n", true);
  EXPECT_EQ(result.written, "ONE\r\nTWO\r\nTHREE\r\n");
  // Three automatic flushes and the final one, each with its report.
  EXPECT_EQ(result.console,
            "\tBuffer flushed to TMP1.$$$  I/O Buffer size 14\r\r\n"
            "\tBuffer flushed to TMP1.$$$  I/O Buffer size 14\r\r\n"
            "\tBuffer flushed to TMP1.$$$  I/O Buffer size 14\r\r\n"
            "\tBuffer flushed to TMP1.$$$  I/O Buffer size 14\r\r\n");
}

TEST(UpdateFile, AppendsFillTheBufferAndFlushBelow120Free) {
  InProcess run;
  writeFile("DIR1", "HELLO\n");  // a listing of 6 bytes: one append fills it
  {
    UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
    updater.reportFlushes();
    ASSERT_TRUE(updater.readLine());
    const int writesBefore = run.fake.calls(Op::kWrite);
    updater.writeLine();
    EXPECT_EQ(countOf(run.console(), "I/O Buffer size 6\r\r\n"), 1) << "the append flushed at once";
    updater.flushToDisk();
    EXPECT_EQ(run.fake.calls(Op::kWrite), writesBefore + 1)
        << "the final flush after an automatic one writes nothing more";
  }  // closed, so that the temporary file can be read where it is deny all
  EXPECT_EQ(readFile("TMP1.$$$"), "HELLO\r\n");
  EXPECT_EQ(countOf(run.console(), "\tBuffer flushed to TMP1.$$$  I/O Buffer size 6\r\r\n"), 1);
}

TEST(UpdateFile, LinesOfEveryLengthGoIntoTheBufferWhole) {
  InProcess run;
  run.fake.memory = 544 + 1024;  // a buffer of 512 bytes, flushed again and again
  // Short lines go into the buffer as whole lines (copyLine), which carries
  // bytes past them; longer ones are copied as they are, over what earlier
  // lines left; each must come out exactly once, in order.
  std::string listing;
  for (std::size_t i = 1; i < 120; ++i) listing += std::string(i - 1, static_cast<char>('A' + i % 26)) + "\n";
  const PassResult result = convertInProcess(run.fake, listing, true);
  EXPECT_EQ(result.written, dosText(listing));
  EXPECT_GT(countOf(result.console, "I/O Buffer size 512\r\r\n"), 10);
}

TEST(UpdateFile, TextConvertedWhereItIsReadComesOutAsTheRulesMakeIt) {
  // CR LF text is converted in the blocks it is read into, a line across
  // two of them included; the first chunk that text mode translates, or
  // that is not a whole line, sends the rest its usual way. Each kind at
  // the start, before, at and after the end of the first 64 KiB block.
  const std::string sample = sampleListing(200000);
  const std::size_t blockEnd = sample.rfind("\r\n", 65536);
  std::vector<std::pair<std::string, std::string>> listings = {{"CR LF throughout", sample}};
  const std::pair<const char*, std::string> breaks[] = {{"a line ended by LF alone", "\nPLAIN 01-02-93 LINE\n"},
                                                        {"a lone CR", "A LONE\rCR"},
                                                        {"a line of 300 bytes", std::string(300, 'L')},
                                                        {"a Ctrl-Z", "\x1a"}};
  for (const auto& [what, bytes] : breaks) {
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{1000}, blockEnd - 1, blockEnd, blockEnd + 1, blockEnd + 2, std::size_t{150000}}) {
      listings.push_back(
          {std::string(what) + " at " + std::to_string(at), sample.substr(0, at) + bytes + sample.substr(at)});
    }
  }
  // The line across the first two blocks, its CR and LF at every place
  // about the blocks' end.
  for (int shift = -2; shift <= 2; ++shift) {
    const std::string padding(static_cast<std::size_t>(65536 - 1 - static_cast<int>(blockEnd) + shift), 'Q');
    listings.push_back({"CR LF about the block's end, " + std::to_string(shift),
                        sample.substr(0, blockEnd) + padding + sample.substr(blockEnd)});
  }
  for (const auto& [what, listing] : listings) {
    const ModelRun model = modelRun(listing);
    for (const bool threads : {false, true}) {
      InProcess run;
      run.fake.threads = threads;
      const PassResult pass = convertInProcess(run.fake, listing);
      EXPECT_TRUE(pass.written == dosText(model.converted)) << what << (threads ? ", threaded" : "");
      EXPECT_TRUE(pass.console == dosText(model.echoed)) << what << (threads ? ", threaded" : "");
    }
  }
}

TEST(UpdateFile, RemoveTempRemovesOnlyItsOwnFile) {
  InProcess run;
  writeFile("DIR1", "TEXT\n");
  {
    UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
    ASSERT_TRUE(exists("TMP1.$$$"));
    updater.removeTemp();
  }  // on Windows an open file's name goes only when it is closed
  EXPECT_EQ(run.sandbox.files(), std::vector<std::string>{"DIR1"});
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
  EXPECT_EQ(run.sandbox.files(), (std::vector<std::string>{"DIR1", "MOVED", "TMP2.$$$"}));
  EXPECT_EQ(readFile("DIR1"), "TEXT\n");
}

TEST(UpdateFile, GeneratedNameTakenMeanwhileIsPassedOver) {
  InProcess run;
  writeFile("DIR1", "NEW\n");
  // TMP1.$$$ appears after the name was picked, before the create.
  run.fake.refuseOpens("TMP1.$$$", 1, EEXIST);
  UpdateFile updater("DIR1", here("DIR1"), platform::kHere);
  EXPECT_STREQ(updater.tempName(), "TMP2.$$$");
}

}  // namespace
}  // namespace veskor::testing
