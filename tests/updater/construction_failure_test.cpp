// UpdateFile: the failures of construction and of writing, each of which
// ends the process, so each runs in a child.
#include "updater/update_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/console.h"
#include "support/child.h"
#include "support/fake_system.h"
#include "support/listings.h"

namespace veskor::testing {
namespace {

// Checks that a conversion which cannot start or cannot save its text ends with the right status
// and messages and leaves the directory clean. The first test walks a table: each row gives a
// listing, a fault to script into the fake system and the results expected, and the loop writes
// the listing, runs the conversion in a child and compares status, console, error text, listing
// and directory. The second test needs no scripted fault, since the length of the name is enough
// to fail the run.
struct FailureCase {
  const char* what;
  std::string listing;  // bytes of DIR1; empty text with noListing for a missing one
  // Scripts the fault before the conversion runs; nullptr leaves the function empty. Rows add
  // their ordinal to calls(op), so calls already counted do not shift the target: with 3 reads
  // counted, + 2 fails the fifth.
  std::function<void(FakeSystem&)> setUp;
  int status;
  std::string out;  // console bytes after the memory line
  std::string err;
  // Left in the work directory: never the temporary file, which a failed
  // run removes unless its message says that it holds the converted text.
  std::vector<std::string> files;
  bool exactOut = true;  // false: out need only be contained
};

TEST(UpdateFile, ConstructionAndWriteFailures) {
  // A one-line listing is flushed once after its line and once at the end, so the write and sync
  // rows expect two reports before the error. The read row's listing has 6 + 70000 + 1 + 5 = 70012
  // bytes, more than one 64 KiB block, so its second read fails with text already converted.
  const FailureCase cases[] = {
      {"an empty listing",
       "",
       nullptr,
       1,
       "\r\r\nError encountered allocating 0 bytes\a\r\n",
       "veskor: DIR1: listing is empty\n",
       {"DIR1"}},
      {"too little memory for any buffer",
       std::string(500, 'x'),
       [](FakeSystem& f) { f.memory = 1000; },
       1,
       "\r\r\nError encountered allocating 500 bytes\a\r\n",
       "veskor: DIR1: too little memory for an output buffer of 500 bytes\n",
       {"DIR1"}},
      {"no stream for the listing",
       "TEXT\n",
       [](FakeSystem& f) { f.failCall(Op::kAllocate, f.calls(Op::kAllocate) + 1, ENOMEM); },
       1,
       "\r\nError attaching stream to file!\a\r\n",
       "veskor: DIR1: no memory for a file's buffers\n",
       {"DIR1"}},
      {"no stream for the temporary file",
       "TEXT\n",
       [](FakeSystem& f) { f.failCall(Op::kAllocate, f.calls(Op::kAllocate) + 4, ENOMEM); },
       1,
       "\r\nError attaching stream to file!\a\r\n",
       "veskor: DIR1: no memory for a file's buffers\n",
       {"DIR1"}},
      {"the temporary file cannot be created",
       "TEXT\n",
       [](FakeSystem& f) { f.refuseOpens("TMP1.$$$", 1, ENOSPC); },
       255,
       kOpeningFailure,
       "TMP1.$$$: No space left on device\r\nveskor: DIR1: TMP1.$$$: No space left on device\n",
       {"DIR1"}},
      {"the write of the buffer fails",
       "TEXT\n",
       [](FakeSystem& f) { f.failCall(Op::kWrite, f.calls(Op::kWrite) + 1, ENOSPC); },
       1,
       "\r\r\nStart - Reading in DIR1  (5 Bytes)\r\n\tBuffer flushed to TMP1.$$$  I/O Buffer size 5\r\r\n"
       "\tBuffer flushed to TMP1.$$$  I/O Buffer size 5\r\r\n\r\r\nError encountered writing data to TMP1.$$$",
       "veskor: DIR1: writing data to TMP1.$$$: No space left on device\n",
       {"DIR1"}},
      {"the sync of the temporary file fails",
       "TEXT\n",
       [](FakeSystem& f) { f.failCall(Op::kSync, f.calls(Op::kSync) + 1, EIO); },
       1,
       "\r\r\nStart - Reading in DIR1  (5 Bytes)\r\n\tBuffer flushed to TMP1.$$$  I/O Buffer size 5\r\r\n"
       "\tBuffer flushed to TMP1.$$$  I/O Buffer size 5\r\r\n\r\r\nError encountered writing data to TMP1.$$$",
       "veskor: DIR1: writing data to TMP1.$$$: Input/output error\n",
       {"DIR1"}},
      {"a read failure in the middle of the listing",
       "FIRST\n" + std::string(70000, 'x') + "\nLAST\n",
       [](FakeSystem& f) { f.failCall(Op::kRead, f.calls(Op::kRead) + 2, EIO); },
       1,
       "\tBuffer flushed to TMP1.$$$  I/O Buffer size 64464\r\r\n\r\r\nError encountered reading DIR1\a\r\n",
       "veskor: DIR1: reading: Input/output error\n",
       {"DIR1"},
       false},
  };
  for (const FailureCase& c : cases) {
    // A new directory for each row: a leftover TMP1.$$$ would push the generated name on to
    // TMP2.$$$, and the expected texts name TMP1.$$$.
    Sandbox sandbox;
    // Written even when the text is empty, so the first row meets a listing that exists with no
    // bytes.
    writeFile("DIR1", c.listing);
    const RunResult result = runConversionInChild(sandbox, "DIR1", c.setUp);
    EXPECT_EQ(result.status, c.status) << c.what;
    // Everything after the memory line, whatever figure it showed.
    ASSERT_TRUE(result.out.starts_with("\r\r\nMemory Available ")) << c.what;
    // Searching from 4 skips the "\r\r\n" that opens the output and finds the one ending the
    // memory line; + 3 steps past it. With a five-digit figure the match is at 3 + 17 + 5 = 25,
    // and the rest starts at 28.
    const std::string after = result.out.substr(result.out.find("\r\r\n", 4) + 3);
    if (c.exactOut) {
      EXPECT_EQ(after, c.out) << c.what;
    } else {
      // The long listing's earlier output is not spelled out in its row, so only the end is
      // compared.
      EXPECT_TRUE(after.ends_with(c.out)) << c.what << ": " << after;
    }
    // Matters most for the row compared by its ending, where an earlier completion message would
    // otherwise pass unseen.
    EXPECT_EQ(result.out.find("PROCESS COMPLETE!"), std::string::npos) << c.what;
    EXPECT_EQ(result.err, c.err) << c.what;
    EXPECT_EQ(readFile("DIR1"), c.listing) << c.what << ": the listing is unchanged";
    EXPECT_EQ(sandbox.files(), c.files) << c.what;
  }
}

TEST(UpdateFile, NameLongerThanTheSystemTakesIsRefusedWhole) {
  Sandbox sandbox;
  const std::string name(platform::kNameSize, 'N');
  const RunResult result = runConversionInChild(sandbox, name, [](FakeSystem&) {});
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(result.out.ends_with(kOpeningFailure)) << result.out;
  // The name must appear in full both times, so a copy cut to fit a buffer would fail here.
  EXPECT_EQ(result.err, name + ": File name too long\r\nveskor: " + name + ": File name too long\n");
  // No listing was written, so even one file here would be something the refused run had made.
  EXPECT_TRUE(sandbox.files().empty());
}

}  // namespace
}  // namespace veskor::testing
