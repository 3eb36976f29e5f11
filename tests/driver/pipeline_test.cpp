// The temporary file written on a thread of its own while the pass goes
// on: whatever the writes meet, a run shows and leaves exactly what the
// same run in lockstep shows and leaves, which is what the DOS program
// did; and the echo that waits for the writes comes out whole, however
// much of it waits.
#include <sched.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/child.h"
#include "support/fake_system.h"
#include "support/pass.h"

namespace veskor::testing {
namespace {

// A listing whose every line after the first entry is an empty line:
// every one of them is echoed, so that the echo of a flush is as large as
// what it writes, twice the listing's bytes.
std::string emptyLines(std::size_t count) {
  return "AREA ONE\r\nF0000001.ZIP    12345  01-02-93  THE ONLY ENTRY\r\n" + std::string(count, '\n');
}

// One entry, then continuation lines, which are lowercased but never
// echoed: the console holds little output but many DOS writes' points,
// most of them written already by the time the next comes.
std::string quietListing(std::size_t lines) {
  std::string text = "F0000001.ZIP    12345  01-02-93  THE ONLY ENTRY\r\n";
  for (std::size_t at = 0; at < lines; ++at) text += "                               | MORE OF ITS DESCRIPTION\r\n";
  return text;
}

// The program starts no writer thread where it may run on one processor
// only: there the threaded runs would be in lockstep too, and show nothing.
bool threadsHere() {
  cpu_set_t allowed;
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= 2;
}

struct Listing {
  const char* what;
  std::string bytes;
  unsigned long long memory;  // the scripted System's memory figure
};

TEST(Pipeline, FailedWritesShowAsInLockstep) {
  if (!threadsHere()) GTEST_SKIP() << "one processor: no writer thread";
  const Listing listings[] = {
      // Blocks and flushes of every size: some flushes write into a block
      // that is not full yet, others after it went out.
      {"a sample listing of nine blocks", sampleListing(600000), 1 << 20},
      // A buffer of 512 bytes: a DOS write every few lines, many of them
      // waiting for one block.
      {"a small buffer", sampleListing(150000), 544 + 1024},
      {"empty lines echoed", emptyLines(200000), 1 << 20},
      // More DOS writes than the blocks on their way can hold: the points
      // already written must not fill the console's record of them.
      {"nothing echoed, a small buffer", quietListing(24000), 544 + 1024},
  };
  struct Fault {
    int error;
    bool persistent;  // a disk that has filled up, or one write that fails
  };
  int runs = 0;
  for (const Listing& listing : listings) {
    for (const Fault fault : {Fault{ENOSPC, true}, Fault{EIO, false}}) {
      for (int nth = 1;; ++nth) {
        RunResult results[2];
        int met = 0;
        for (const bool threads : {false, true}) {
          Sandbox sandbox;
          writeFile("DIR1", listing.bytes);
          ExitReport report;
          results[threads] = runConversionInChild(
              sandbox, "DIR1",
              [&](FakeSystem& fake) {
                fake.threads = threads;
                fake.memory = listing.memory;
                fake.failCall(Op::kWrite, nth, fault.error, fault.persistent);
              },
              &report);
          met |= report.hit;
          EXPECT_EQ(readFile("DIR1") == listing.bytes, results[threads].status != 0)
              << listing.what << ", write " << nth << (threads ? ", threaded" : ", in lockstep");
          ++runs;
        }
        const std::string context = std::string(listing.what) + ": write " + std::to_string(nth) + " failing with " +
                                    std::strerror(fault.error) + (fault.persistent ? " and every one after it" : "");
        EXPECT_EQ(results[1].status, results[0].status) << context;
        EXPECT_TRUE(results[1].out == results[0].out) << context << "\n"
                                                      << firstDifference(results[1].out, results[0].out);
        EXPECT_EQ(results[1].err, results[0].err) << context;
        if (!faultMet(met, Op::kWrite)) break;
        // The console's writes are not counted: past the temporary file's
        // writes there is nothing left to fail.
        ASSERT_LT(nth, 60) << context;
      }
    }
  }
  std::printf("pipeline: %d runs, threaded and in lockstep\n", runs);
}

TEST(Pipeline, EchoHeldLongerThanTheConsoleHoldsComesOutWhole) {
  if (!threadsHere()) GTEST_SKIP() << "one processor: no writer thread";
  // Each flush echoes about 128 KiB, most of it held until its block is
  // written: the console has the file written as far as the output goes.
  const std::string listing = emptyLines(300000);
  const ModelRun model = modelRun(listing);
  // The echo, with the reports of the flushes where the rule puts them.
  std::string expected;
  std::size_t free = 64464;
  const std::string report = "\tBuffer flushed to TMP1.$$$  I/O Buffer size 64464\r\r\n";
  for (std::size_t start = 0; start < model.text.size();) {
    const std::size_t end = model.text.find('\n', start) + 1;
    const std::string line = model.converted.substr(start, end - start);
    // Every line but the heading is a file entry line.
    if (start > 0) expected += dosText(line);
    free -= line.size();
    if (free < 120) {
      expected += report;
      free = 64464;
    }
    start = end;
  }
  expected += report;
  for (const bool threads : {false, true}) {
    Sandbox sandbox;
    FakeSystem fake;
    fake.capture = true;
    fake.threads = threads;
    const PassResult pass = convertInProcess(fake, listing, true);
    EXPECT_TRUE(pass.written == dosText(model.converted)) << (threads ? "threaded" : "in lockstep");
    EXPECT_TRUE(pass.console == expected) << (threads ? "threaded" : "in lockstep") << "\n"
                                          << firstDifference(pass.console, expected);
  }
}

}  // namespace
}  // namespace veskor::testing
