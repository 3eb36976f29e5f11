// The real binary, byte for byte: listing, console, standard error and
// exit status, the same on every host.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/listings.h"
#include "support/run.h"

namespace veskor::testing {
namespace {

// The host's null device: a name that opens, but not as a file. Windows'
// plain NUL would not get that far: its backup name, NUL.BAK, is the same
// device, and a listing named like its own backup is refused first.
#ifdef _WIN32
const std::string kNullDevice = "\\\\.\\NUL";
#else
const std::string kNullDevice = "/dev/null";
#endif

std::string fixture(const std::string& name) { return readFile(fixturePath(name)); }

TEST(Run, ShippedSampleListing) {
  Sandbox sandbox;
  const std::string sample = fixture("examples/DIR1");
  writeFile("DIR1", sample);
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, fixture("tests/e2e/fixtures/DIR1.console"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile("DIR1"), fixture("tests/e2e/fixtures/DIR1.expected"));
  EXPECT_EQ(readFile("DIR1.BAK"), sample);
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));
}

TEST(Run, WorkedExampleOfTheListingRules) {
  Sandbox sandbox;
  // The worked fixtures pass through dosText, which gives their lines CR LF ends; the sample's
  // fixtures above are compared as they stand.
  const std::string listing = dosText(fixture("tests/e2e/fixtures/worked.in"));
  const std::string echo = dosText(fixture("tests/e2e/fixtures/worked.echo"));
  writeFile("DIR1", listing);
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  // A listing this small gets a buffer of its own length, so one number serves both the "Reading
  // in" line and the flush reports.
  const std::string length = std::to_string(listing.size());
  const std::string report = "\tBuffer flushed to TMP1.$$$  I/O Buffer size " + length + "\r\r\n";
  // 197 of the 285 bytes are held after the third echoed line: fewer than
  // 120 free, so the buffer is flushed there.
  const std::string thirdEnd = "march 1\r\n";
  const std::size_t third = echo.find(thirdEnd) + thirdEnd.size();
  EXPECT_EQ(result.status, 0);
  // Two reports are due: one where the third echoed line leaves 285 - 197 = 88 bytes free, and one
  // at the end for what the buffer still holds.
  EXPECT_EQ(result.out, kMemoryLine + "\r\r\nStart - Reading in DIR1  (" + length + " Bytes)\r\n" +
                            echo.substr(0, third) + report + echo.substr(third) + report + "\r\r\nPROCESS COMPLETE!");
  EXPECT_EQ(readFile("DIR1"), dosText(fixture("tests/e2e/fixtures/worked.expected")));
  EXPECT_EQ(readFile("DIR1.BAK"), listing);
}

TEST(Run, TextModeLineEndsAndCtrlZ) {
  Sandbox sandbox;
  // The literal is split after \x1A because a hex escape takes in all the hex digits that follow,
  // and AFTER begins with two of them.
  writeFile("DIR1",
            "CRLF\r\nBARE LF\nLONE\rCR\r\nCUT HERE\x1A"
            "AFTER THE END\r\n");
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  EXPECT_EQ(result.status, 0);
  // The bare LF gains a CR, the lone CR is dropped, and the text ends before the Ctrl-Z with no
  // line end added.
  EXPECT_EQ(readFile("DIR1"), "CRLF\r\nBARE LF\r\nLONECR\r\nCUT HERE");
}

TEST(Run, TemporaryNamePassesOverTakenNames) {
  Sandbox sandbox;
  writeFile("DIR1", "TEXT\r\n");
  writeFile("TMP1.$$$", "SOMEONE ELSE'S");
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("Buffer flushed to TMP2.$$$"), std::string::npos);
  EXPECT_EQ(readFile("TMP1.$$$"), "SOMEONE ELSE'S");
}

TEST(Run, FailuresBeforeThePass) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    // Both names are made before each run, so this default also says that no backup and no
    // temporary file was left.
    std::vector<std::string> left = {"ADIR", "EMPTY"};  // the files afterwards
  };
  const Case cases[] = {
      {"no argument",
       {},
       1,
       "\r\r\nUsage: VESKOR filename Ver 1.0\r\r\n\r\r\nPurpose: Converts PCBoards DIR file description text to "
       "lowercase\r\r\n",
       ""},
      {"a missing listing",
       {"NOSUCH"},
       2,
       kRefusedAtOnce,
       "NOSUCH: No such file or directory\r\nveskor: NOSUCH: No such file or directory\n"},
      {"a missing directory",
       {"nodir/DIR1"},
       2,
       kRefusedAtOnce,
       "nodir/DIR1: No such file or directory\r\nveskor: nodir/DIR1: No such file or directory\n"},
      {"a directory", {"ADIR"}, 255, kRefusedAtOnce, "ADIR: Is a directory\r\nveskor: ADIR: Is a directory\n"},
      {"a device",
       {kNullDevice},
       255,
       kRefusedAtOnce,
       kNullDevice + ": Not a regular file\r\nveskor: " + kNullDevice + ": Not a regular file\n"},
      {"an empty listing",
       {"EMPTY"},
       1,
       kMemoryLine + "\r\r\nError encountered allocating 0 bytes\a\r\n",
       "veskor: EMPTY: listing is empty\n",
       {"ADIR", "EMPTY"}},
  };
  for (const Case& c : cases) {
    // The sandbox comes first since the relative names below land in it, and a new one for each
    // case keeps one run's leftovers out of the next.
    Sandbox sandbox;
    std::filesystem::create_directory("ADIR");
    writeFile("EMPTY", "");
    const RunResult result = runVeskor(sandbox, c.args);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(result.err, c.err) << c.what;
    EXPECT_EQ(sandbox.files(), c.left) << c.what;
  }
}

// The console of a run over a listing larger than the buffer, worked out
// from the flush rule: a flush whenever fewer than 120 bytes stay free.
TEST(Run, ListingLargerThanTheBufferFlushesWhereTheRuleSays) {
  Sandbox sandbox;
  std::string listing = "HEADER BEFORE THE FIRST ENTRY\r\n";
  char name[16];
  for (int i = 0; listing.size() < 300000; ++i) {
    // The remainder keeps the number to seven digits, so the name takes 12 characters and a NUL,
    // within the 16 bytes.
    std::snprintf(name, sizeof name, "F%07d.ZIP", i % 10000000);
    // Zero to six X's vary the line lengths, so flushes do not fall after a fixed number of lines.
    listing += std::string(name) + "    12345  01-02-93  ENTRY NUMBER " + std::to_string(i) +
               std::string(static_cast<std::size_t>(i % 7), 'X') + "\r\n";
    if (i % 3 == 0) listing += "    CONTINUATION LINE OF ENTRY " + std::to_string(i) + "\r\n";
  }
  writeFile("DIR1", listing);
  const RunResult result = runVeskor(sandbox, {"DIR1"});
  ASSERT_EQ(result.status, 0);

  const unsigned size = 64976 - 512;
  const std::string report = "\tBuffer flushed to TMP1.$$$  I/O Buffer size " + std::to_string(size) + "\r\r\n";
  std::string expected =
      kMemoryLine + "\r\r\nStart - Reading in DIR1  (" + std::to_string(listing.size()) + " Bytes)\r\n";
  std::string converted;
  unsigned freeBytes = size;
  int reports = 0;
  // Lines before the first entry keep their case and are not echoed; once set, this stays set.
  bool seen = false;
  for (std::size_t start = 0; start < listing.size();) {
    const std::size_t end = listing.find("\r\n", start);
    // The line is held with a bare LF, so its end counts as one byte against the buffer; dosText
    // restores the CR for the console and the file.
    std::string line = listing.substr(start, end - start) + "\n";
    start = end + 2;
    // A continuation line is converted and fills the buffer, but it is not expected on the
    // console.
    if (line.starts_with("    ")) {
      if (seen) {
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    } else {
      seen = seen || line.starts_with("F");
      if (seen) {
        // The description starts at index 33: 12 for the name, 21 for size, date and spaces. Its
        // first letter stays a capital, so ENTRY NUMBER 5 becomes Entry number 5.
        for (std::size_t i = 34; i < line.size(); ++i) {
          line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        }
        expected += dosText(line);
      }
    }
    converted += dosText(line);
    // The count cannot wrap below zero: at least 120 bytes are free before each line, and the
    // longest line here is far shorter.
    freeBytes -= static_cast<unsigned>(line.size());
    // Tested after the line is echoed, so the report follows the line that filled the buffer; a
    // continuation line can set it off too.
    if (freeBytes < 120) {
      expected += report;
      freeBytes = size;
      ++reports;
    }
  }
  expected += report + "\r\r\nPROCESS COMPLETE!";
  // A flush takes about 64,400 bytes, so 300,000 bytes give four inside the loop; the last report,
  // for the remainder, is not counted.
  EXPECT_GE(reports, 4);
  // Comparing inside EXPECT_TRUE makes a failure print the first difference instead of two texts
  // of some 300,000 bytes.
  EXPECT_TRUE(result.out == expected) << firstDifference(result.out, expected);
  EXPECT_TRUE(readFile("DIR1") == converted) << firstDifference(readFile("DIR1"), converted);
}

}  // namespace
}  // namespace veskor::testing
