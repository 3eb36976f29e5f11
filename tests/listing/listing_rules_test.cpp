// The listing line rules: the date test, the continuation test, the latch,
// what is lowercased, what is echoed, and lines that arrive as chunks. The
// lowercasing itself is the line vectors' (tests/platform).
#include "listing/listing_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_system.h"
#include "support/pass.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

// A line with the given text placed from column 23 on: the date field.
std::string withDateField(const std::string& field, const std::string& rest = "  DESCRIPTION\n") {
  // The fixed text is 12 + 4 + 5 + 2 = 23 characters, so field starts at column 23 counted from 0
  // and an eight-character date fills columns 23 to 30. Changing its length shifts the columns the
  // cases name.
  return "SAMPLE01.TXT    12345  " + field + rest;
}

// expected serves twice: it is the answer wanted and the value entrySeen must hold after the call.
struct EntryCase {
  const char* what;
  std::string line;
  std::int16_t expected;
};

TEST(IsFileEntry, DateFieldDecidesTheFirstEntry) {
  // 99-99-99 passes, so the digits are not checked as a calendar date, and 31 characters suffice
  // without a line feed. The literal with 0xB0 is split because a hex escape takes in the hex
  // digits after it and would swallow the 3.
  const EntryCase cases[] = {
      {"a plain date", withDateField("01-02-93"), 1},
      {"slash in column 25", withDateField("01/02-93"), 0},
      {"slash in column 28", withDateField("01-02/93"), 0},
      {"space in column 23", withDateField(" 1-02-93"), 0},
      {"letter O in column 26", withDateField("01-O2-93"), 0},
      {"byte 0xB0 in column 29",
       withDateField("01-02-\xB0"
                     "3"),
       0},
      {"byte 0xFF in column 30", withDateField("01-02-9\xFF"), 0},
      {"30 characters and a line feed", std::string(23, 'X') + "01-02-9\n", 0},
      {"exactly 31 characters", std::string(23, 'X') + "01-02-93", 1},
      {"shorter than 23 characters", "SHORT LINE\n", 0},
      {"anything in columns 0 to 22", std::string(23, '\x01') + "99-99-99", 1},
      {"empty", "", 0},
  };
  for (const EntryCase& c : cases) {
    // A latch left set by an earlier match would answer 1 for the refused lines too.
    entrySeen = 0;
    EXPECT_EQ(isFileEntry(c.line.data(), c.line.size()), c.expected) << c.what;
    EXPECT_EQ(entrySeen, c.expected) << c.what;
  }
  entrySeen = 0;
}

// The empty line is refused while the latch is clear, as the table above shows, so an answer of 1
// here can only come from entrySeen.
TEST(IsFileEntry, LatchAnswersWithoutLooking) {
  entrySeen = 1;
  EXPECT_EQ(isFileEntry("", 0), 1);
  EXPECT_EQ(entrySeen, 1);
  entrySeen = 0;
}

struct ListingCase {
  const char* what;
  std::string listing;  // as read (LF line ends)
  std::string written;  // the converted text, LF line ends
  std::string echoed;   // what the console received, LF line ends
};

// The two spaces put the description's first character at column 33. Lowercasing of an entry line
// starts at column 34, which is why FIRST FILE becomes First file.
std::string entry(const std::string& description) { return withDateField("01-02-93", "  " + description + "\n"); }

// The long lines are built around a chunk of 119 characters. longLine has a 33-character prefix,
// 126 Ds and a line feed. Its first chunk takes 86 Ds, keeping one and lowercasing 85. The other
// 40 Ds form a second chunk, treated as an entry line of its own: 34 stay and 6 are lowercased.
TEST(ConvertLine, WholeListings) {
  const std::string dated = entry("FIRST FILE");
  const std::string datedLower = withDateField("01-02-93", "  First file\n");
  const std::string longLine = "LONGNAME.ZIP    12345  01-02-93  " + std::string(126, 'D') + "\n";  // 160 bytes
  std::string longLower = longLine.substr(0, 34) + std::string(85, 'd');
  std::string longSecond = std::string(34, 'D') + std::string(6, 'd') + "\n";
  const std::string spacedSecond = "LONGNAME.ZIP    12345  01-02-93  " + std::string(86, 'D') + "    MORE\n";
  const std::string exact119 = "EXACT.ZIP       12345  01-02-93  " + std::string(86, 'E') + "\n";
  const std::string exact119Lower = exact119.substr(0, 34) + std::string(85, 'e') + "\n";
  const std::string cont119 = "    " + std::string(115, 'C') + "\n";

  // Four leading spaces are tested before the date: such a line never sets the latch, even with a
  // date at column 23, and is left alone until an entry has been seen. After that it is lowercased
  // whole and not echoed. When a chunk holds exactly 119 characters, its line feed arrives alone
  // and counts as an entry line, so it is echoed even after a continuation line. The zero byte
  // cases give an explicit length, since a plain literal would end at the zero.
  const ListingCase cases[] = {
      {"no file entry line at all", "HEADER ONE\n    INDENTED\n\n    " + std::string(19, 'X') + "01-02-93 X\n",
       "HEADER ONE\n    INDENTED\n\n    " + std::string(19, 'X') + "01-02-93 X\n", ""},
      {"a continuation line with a date comes before the first entry", "    " + dated.substr(4) + dated,
       "    " + dated.substr(4) + datedLower, datedLower},
      {"a continuation line after an entry is lowercased whole", dated + "    SEE ALSO\n",
       datedLower + "    see also\n", datedLower},
      {"three spaces or a tab do not make a continuation line",
       dated + "   THREE SPACES, NOT A CONTINUATION LINE AT ALL HERE\n\tTAB\n",
       datedLower + "   THREE SPACES, NOT A CONTINUATIOn line at all here\n\tTAB\n",
       datedLower + "   THREE SPACES, NOT A CONTINUATIOn line at all here\n\tTAB\n"},
      {"the latch: headings, blank and undated lines after the first entry",
       dated + "\nNEW UPLOADS RECEIVED DURING THE WEEK OF MARCH 1\n    WHOLE LINE\n",
       datedLower + "\nNEW UPLOADS RECEIVED DURING THE WEek of march 1\n    whole line\n",
       datedLower + "\nNEW UPLOADS RECEIVED DURING THE WEek of march 1\n"},
      {"a 160-character line arrives as two chunks", dated + longLine, datedLower + longLower + longSecond,
       datedLower + longLower + longSecond},
      {"a second chunk that begins with four spaces is a continuation line", dated + spacedSecond,
       datedLower + spacedSecond.substr(0, 34) + std::string(85, 'd') + "    more\n",
       datedLower + spacedSecond.substr(0, 34) + std::string(85, 'd')},
      {"a line of exactly 119 characters and its line feed", dated + exact119, datedLower + exact119Lower,
       datedLower + exact119Lower},
      {"a 119-character continuation line leaves its line feed as an entry line", dated + cont119,
       datedLower + "    " + std::string(115, 'c') + "\n", datedLower + "\n"},
      {"four spaces alone, three spaces alone", dated + "    \n   \n", datedLower + "    \n   \n",
       datedLower + "   \n"},
      {"bytes 0x80 to 0xFF in a description stay", entry("CAF\x82 \x8E\x99 \xFF OK"),
       withDateField("01-02-93", "  Caf\x82 \x8E\x99 \xFF ok\n"),
       withDateField("01-02-93", "  Caf\x82 \x8E\x99 \xFF ok\n")},
      {"a zero byte inside a line is carried through", entry(std::string("A\0B", 3)),
       withDateField("01-02-93", std::string("  A\0b\n", 6)), withDateField("01-02-93", std::string("  A\0b\n", 6))},
      {"a last line without a line feed", dated + "LAST LINE WITHOUT A LINE FEED AT ITS END",
       datedLower + "LAST LINE WITHOUT A LINE FEED AT Its end",
       datedLower + "LAST LINE WITHOUT A LINE FEED AT Its end"},
  };
  for (const ListingCase& c : cases) {
    Sandbox sandbox;
    FakeSystem fake;
    fake.capture = true;
    const PassResult result = convertInProcess(fake, c.listing);
    // The table is written with LF line ends, so both expectations go through dosText before they
    // are compared.
    EXPECT_EQ(result.written, dosText(c.written)) << c.what;
    EXPECT_EQ(result.console, dosText(c.echoed)) << c.what;
  }
}

TEST(ConvertLine, WorkedExample) {
  // The listing, its converted form and the echo, with LF line ends.
  const std::string fixtures = fixturePath("tests/e2e/fixtures/worked.");
  Sandbox sandbox;
  FakeSystem fake;
  fake.capture = true;
  const PassResult result = convertInProcess(fake, readFile(fixtures + "in"));
  EXPECT_EQ(result.written, dosText(readFile(fixtures + "expected")));
  EXPECT_EQ(result.console, dosText(readFile(fixtures + "echo")));
  // The latch stays set after the pass, so a test that needs it clear must reset it first.
  EXPECT_EQ(entrySeen, 1);
}

}  // namespace
}  // namespace veskor::testing
