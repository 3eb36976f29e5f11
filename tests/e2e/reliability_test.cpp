// Real faults on the real binary: a full disk, a file-size limit, a console
// nobody reads, kills at random moments, and single system calls failed by
// strace. Whatever happens, the listing's name holds the whole old text or
// the whole new one.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/listings.h"
#include "support/mounts.h"
#include "support/strace.h"

namespace veskor::testing {
namespace {

// The last bytes of a console output, for a failure message.
std::string tail(const std::string& out) { return out.size() > 200 ? out.substr(out.size() - 200) : out; }

// Runs veskor on the sandbox's DIR1 from a current directory on a tmpfs of
// the given size, which the temporary file fills. False without a tmpfs.
bool runFromSmallDisk(const Sandbox& sandbox, const char* size, RunResult& result) {
  const ScopedMount full("tmpfs", sandbox.root() + "/full", "tmpfs", 0, size);
  if (!full.mounted()) return false;
  result = runInChild(sandbox, [&] {
    if (chdir(full.target().c_str()) != 0) _exit(97);
    execVeskor({sandbox.work() + "/DIR1"});
  });
  return true;
}

TEST(Reliability, DiskFullInTheCurrentDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Sandbox sandbox;
  const std::string listing = sampleListing(300000);
  writeFile("DIR1", listing);
  RunResult result;
  if (!runFromSmallDisk(sandbox, "size=64k", result)) GTEST_SKIP() << "no tmpfs here";
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with("\r\r\nError encountered writing data to TMP1.$$$")) << tail(result.out);
  EXPECT_EQ(result.err, "veskor: " + sandbox.work() + "/DIR1: writing data to TMP1.$$$: No space left on device\n");
  EXPECT_EQ(readFile("DIR1"), listing);
  EXPECT_FALSE(exists("DIR1.BAK"));
}

// A small listing on a disk that cannot hold it: the failure shows at the
// first flush whose write meets the full disk, after the echo of the lines
// flushed and with no report line for that flush.
TEST(Reliability, DiskFullShowsAtTheFlushThatFails) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Sandbox sandbox;
  std::string listing;
  std::string echoed;  // the console's bytes for the lines of the first buffer
  for (int i = 0; i < 200; ++i) {
    const std::string line =
        "F" + std::to_string(1000000 + i) + ".ZIP    12345  01-02-93  ENTRY NUMBER " + std::to_string(i) + "\n";
    listing += line;
  }
  // Bare line feeds, so that the buffer, as large as the listing, runs low
  // two lines before the end: the first automatic flush comes there.
  std::size_t free = listing.size();
  for (std::size_t start = 0; free >= 120;) {
    const std::size_t end = listing.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = listing.substr(start, end + 1 - start);
    for (std::size_t c = 34; c < line.size(); ++c)
      line[c] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[c])));
    echoed += dosText(line);
    free -= line.size();
    start = end + 1;
  }
  writeFile("DIR1", listing);
  RunResult result;
  if (!runFromSmallDisk(sandbox, "size=4k", result)) GTEST_SKIP() << "no tmpfs here";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kMemoryLine + "\r\r\nStart - Reading in " + sandbox.work() + "/DIR1  (" +
                            std::to_string(listing.size()) + " Bytes)\r\n" + echoed +
                            "\r\r\nError encountered writing data to TMP1.$$$");
  EXPECT_EQ(readFile("DIR1"), listing);
}

// A file-size limit (ulimit -f) below the listing's size is a write error
// as a full disk is, whether the caller ignores SIGXFSZ or leaves it at its
// default, which would end the process with the temporary file left: the
// message, the reason, status 1 and nothing left. The listing is of
// headings, which are not echoed, so that the console's own file stays
// under the limit too.
TEST(Reliability, FileSizeLimit) {
  std::string listing;
  while (listing.size() < 300000) listing += "A HEADING THAT IS NO FILE ENTRY LINE\r\n";
  for (const bool ignored : {false, true}) {
    const char* disposition = ignored ? "SIGXFSZ ignored" : "SIGXFSZ at its default";
    Sandbox sandbox;
    writeFile("DIR1", listing);
    const RunResult result = runInChild(sandbox, [&] {
      struct rlimit limit = {100000, 100000};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL);
      execVeskor({"DIR1"});
    });
    EXPECT_EQ(result.signal, 0) << disposition;
    EXPECT_EQ(result.status, 1) << disposition;
    EXPECT_TRUE(result.out.ends_with("\r\r\nError encountered writing data to TMP1.$$$")) << disposition;
    EXPECT_EQ(result.err, "veskor: DIR1: writing data to TMP1.$$$: File too large\n") << disposition;
    EXPECT_EQ(readFile("DIR1"), listing) << disposition;
    EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"}) << disposition;
  }
}

TEST(Reliability, ConsoleThatCannotBeWritten) {
  struct Case {
    const char* where;
    bool full;  // /dev/full, or else a pipe whose reader has gone
  };
  for (const Case c : {Case{"/dev/full", true}, Case{"a closed pipe", false}}) {
    const char* where = c.where;
    Sandbox sandbox;
    const std::string listing = sampleListing(200000);
    writeFile("DIR1", listing);
    const std::string converted = dosText(modelRun(listing).converted);
    const RunResult result = runInChild(sandbox, [&] {
      if (c.full) {
        dup2(open("/dev/full", O_WRONLY), 1);
      } else {
        int ends[2];
        if (pipe(ends) != 0) _exit(97);
        close(ends[0]);
        dup2(ends[1], 1);
      }
      execVeskor({"DIR1"});
    });
    EXPECT_EQ(result.signal, 0) << where;
    EXPECT_EQ(result.status, 0) << where << ": the conversion goes on without its progress report";
    EXPECT_EQ(readFile("DIR1"), converted) << where;
    EXPECT_EQ(readFile("DIR1.BAK"), listing) << where;
  }
}

TEST(Reliability, KilledAtRandomMoments) {
  Sandbox sandbox;
  const std::string listing = sampleListing(24u << 20);
  const std::string converted = dosText(modelRun(listing).converted);
  ASSERT_NE(converted, listing);
  // How long a whole run takes here, so that the kills spread over all of it.
  writeFile("DIR1", listing);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(runVeskor(sandbox, {"DIR1"}).status, 0);
  const long runMicros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  std::mt19937 random(20261222);
  std::uniform_int_distribution<long> moment(0, runMicros + runMicros / 5);
  int old = 0;
  int fresh = 0;
  constexpr int kKills = 24;
  for (int kill = 0; kill < kKills; ++kill) {
    for (const std::string& name : sandbox.files()) unlink(name.c_str());
    writeFile("DIR1", listing);
    const long delay = moment(random);
    const Child child = startVeskor(sandbox, {"DIR1"});
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(child.pid, SIGKILL);
    finish(child);
    ASSERT_TRUE(exists("DIR1")) << "killed after " << delay << " us";
    const std::string now = readFile("DIR1");
    ASSERT_TRUE(now == listing || now == converted) << "killed after " << delay << " us: a partial listing";
    (now == listing ? old : fresh) += 1;
  }
  std::printf("killed %d runs of %ld us each: %d left the old text, %d the new\n", kKills, runMicros, old, fresh);
}

// A process that hands on a great many open descriptors (a server with a
// high limit that does not close its own before it runs veskor): the
// run's descriptors lie past 32,767, where a 16-bit handle turns negative,
// and past 65,535 where the limit allows, where one cut to 16 bits would
// name another open file, here one of the null device. The listing is
// still the one read, and the converted text reaches it.
TEST(Reliability, DescriptorsPastSixteenBits) {
  constexpr rlim_t kPastSixteenBits = 65600;
  constexpr rlim_t kPastFifteenBits = 32800;
  constexpr rlim_t kOwnRoom = 64;  // for the run's own descriptors
  constexpr int kNoRoom = 96;      // the limit cannot be raised that far here
  Sandbox sandbox;
  writeListingWithBackup();
  const RunResult result = runInChild(sandbox, [] {
    struct rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The hard limit raised where that is allowed (CAP_SYS_RESOURCE), else
    // as much of it as there is.
    limit.rlim_cur = limit.rlim_max = std::max(limit.rlim_max, kPastSixteenBits + kOwnRoom);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(limit.rlim_max, kPastSixteenBits + kOwnRoom);
    if (limit.rlim_cur < kPastFifteenBits + kOwnRoom || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(kNoRoom);
    const int null = open("/dev/null", O_RDWR);
    for (int fd = null + 1; fd < static_cast<int>(limit.rlim_cur - kOwnRoom); ++fd) {
      if (dup2(null, fd) != fd) _exit(kNoRoom);
    }
    execVeskor({"DIR1"});
  });
  if (result.status == kNoRoom) GTEST_SKIP() << "the descriptor limit cannot be raised past " << kPastFifteenBits;
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(readFile("DIR1"), kConverted);
  EXPECT_EQ(readFile("DIR1.BAK"), kListing);
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));
}

TEST(Reliability, SystemCallsFailedByStrace) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtime makes write calls of its own, which the injected
  // faults would break instead of the program's.
  GTEST_SKIP() << "not under a sanitizer";
#endif
  struct Case {
    const char* inject;
    int status;
    const char* messageEnd;  // how the console output ends
    // The console itself meets the full disk: what it shows is the start
    // of what a clean run shows, and no message can follow.
    bool consoleCut;
    bool converted;
  };
  const Case cases[] = {
      {"fsync:error=EIO", 1, "\r\r\nError encountered writing data to TMP1.$$$", false, false},
      // The disk fills up after the temporary file's first block, which
      // its output of two blocks reaches within the pass; the second is
      // written at the end, and the console, whose one write comes after
      // it, shows nothing.
      {"write:error=ENOSPC:when=2+", 1, "", true, false},
      {"rename,renameat,renameat2:error=EIO", 1, "converted text left in TMP1.$$$\a\r\n", false, false},
      {"link,linkat:error=EPERM", 0, "\r\r\nPROCESS COMPLETE!", false, true},
      // Nothing is deleted on the way: the earlier backup is replaced by
      // the old text in one rename.
      {"unlink,unlinkat:error=EACCES", 0, "\r\r\nPROCESS COMPLETE!", false, true},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    const std::string listing = sampleListing(100000);
    // The same run without a fault, for the console it shows.
    writeFile("DIR1", listing);
    const RunResult clean = runVeskor(sandbox, {"DIR1"});
    ASSERT_EQ(clean.status, 0);
    const std::string converted = readFile("DIR1");
    writeFile("DIR1", listing);
    writeFile("DIR1.BAK", "EARLIER\r\n");
    const RunResult result =
        finish(startUnderStrace(sandbox, {"-o", "/dev/null", "-e", std::string("inject=") + c.inject}, {"DIR1"}));
    EXPECT_EQ(result.status, c.status) << c.inject;
    EXPECT_TRUE(result.out.ends_with(c.messageEnd)) << c.inject << "\n" << tail(result.out);
    if (c.consoleCut) {
      EXPECT_TRUE(clean.out.starts_with(result.out) && result.out.size() < clean.out.size()) << c.inject;
    }
    EXPECT_EQ(readFile("DIR1"), c.converted ? converted : listing) << c.inject;
  }
}

// A failed sync of the converted text shows in one place, at the final
// sync after the last report line, however far the writes beside the pass
// have got by then: the same listing and the same fault give the same
// console bytes whether the writes keep up with the pass or lag behind it.
TEST(Reliability, FailedSyncShowsTheSameWhateverTheTiming) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "not under a sanitizer";
#endif
  // Long enough for the writer thread, and for two syncs in the
  // background had there been any: one every 16 MiB, the first one's
  // outcome collected at the second. Any sync of the text fails, at once
  // or after 200 ms; the writes after the 40th take 300 us more each.
  const std::string listing = sampleListing(40 << 20);
  RunResult results[2];
  const std::vector<std::string> faults[] = {
      {"-e", "inject=fsync:error=EIO", "-e", "inject=fdatasync:error=EIO"},
      {"-e", "inject=fsync:error=EIO:delay_enter=200000", "-e", "inject=fdatasync:error=EIO:delay_enter=200000", "-e",
       "inject=write:delay_enter=300:when=40+"},
  };
  const char* const delays[] = {"no delay", "delayed syncs and writes"};
  for (int run = 0; run < 2; ++run) {
    Sandbox sandbox;
    writeFile("DIR1", listing);
    std::vector<std::string> options = {"-o", "/dev/null"};
    options.insert(options.end(), faults[run].begin(), faults[run].end());
    results[run] = finish(startUnderStrace(sandbox, options, {"DIR1"}));
    EXPECT_EQ(results[run].status, 1) << delays[run];
    EXPECT_TRUE(
        results[run].out.ends_with("I/O Buffer size 64464\r\r\n\r\r\nError encountered writing data to TMP1.$$$"))
        << delays[run] << "\n"
        << tail(results[run].out);
    EXPECT_EQ(readFile("DIR1"), listing) << delays[run];
    EXPECT_EQ(sandbox.files(), std::vector<std::string>{"DIR1"}) << delays[run];
  }
  EXPECT_TRUE(results[0].out == results[1].out) << "the console depends on the timing";
  EXPECT_EQ(results[0].err, results[1].err);
}

}  // namespace
}  // namespace veskor::testing
