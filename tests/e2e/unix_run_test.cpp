// The real binary among other Unix programs: the reason for a failed
// listing on standard error, a run in the background of its terminal, standard output left non-blocking by whoever
// shares it, and the help and the version where they cannot be written.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/listings.h"
#include "support/lock_holder.h"
#include "support/run.h"
#include "support/strace.h"
#include "support/terminal.h"

namespace veskor::testing {
namespace {

// strace with the tracer as a grandchild (-D), so that the child started
// is veskor itself, and its own output aside.
const std::vector<std::string> kTracerAside = {"-D", "-qq", "--seccomp-bpf", "-o", "/dev/null"};

// Every failure of a listing that the run itself meets says why on
// standard error, in one line that names the listing; the DOS program's
// description of a failed open stays before it, and the console as it was.
TEST(Diagnostics, EveryFailedListingSaysWhyOnStandardError) {
  const bool traced = straceWorks(kTracerAside);
  struct Case {
    const char* what;
    std::string name;                 // the listing as named
    const char* listing;              // the bytes of DIR1; null: none is written
    std::vector<std::string> strace;  // strace's options, "@NAME" a file's path; none: veskor alone
    int status;
    std::string end;  // how the console output ends
    std::string err;
  };
  const std::string tooLong(300, 'L');
  const std::string notWritten = "\r\r\nError encountered writing data to TMP1.$$$";
  const auto injected = [](const std::string& call, const std::string& error, const std::string& path = "") {
    std::vector<std::string> options = {"-e", "trace=" + call, "-e", "inject=" + call + ":error=" + error};
    if (!path.empty()) options.insert(options.begin(), {"-P", path});
    return options;
  };
  const char* const listing = kListing.c_str();
  const Case cases[] = {
      {"a missing listing",
       "DIR1",
       nullptr,
       {},
       2,
       kOpeningFailure,
       "DIR1: No such file or directory\r\nveskor: DIR1: No such file or directory\n"},
      {"a directory",
       "ADIR",
       nullptr,
       {},
       255,
       kOpeningFailure,
       "ADIR: Is a directory\r\nveskor: ADIR: Is a directory\n"},
      {"a name too long for its backup's entry",
       tooLong,
       nullptr,
       {},
       255,
       kOpeningFailure,
       tooLong + ": File name too long\r\nveskor: " + tooLong + ": File name too long\n"},
      {"an empty listing",
       "DIR1",
       "",
       {},
       1,
       "\r\r\nError encountered allocating 0 bytes\a\r\n",
       "veskor: DIR1: listing is empty\n"},
      {"the owner cannot be given to the temporary file", "DIR1", listing, injected("fchown", "EIO"), 1,
       "\r\r\nError encountered copying owner to TMP1.$$$\a\r\n",
       "TMP1.$$$: Input/output error\r\nveskor: DIR1: copying owner to TMP1.$$$: Input/output error\n"},
      {"the permissions cannot be given to it", "DIR1", listing, injected("fchmod", "EIO"), 1,
       "\r\r\nError encountered copying permissions to TMP1.$$$\a\r\n",
       "TMP1.$$$: Input/output error\r\nveskor: DIR1: copying permissions to TMP1.$$$: Input/output error\n"},
      {"the extended attributes cannot be given to it", "DIR1", listing, injected("flistxattr", "EIO"), 1,
       "\r\r\nError encountered copying attributes to TMP1.$$$\a\r\n",
       "TMP1.$$$: Input/output error\r\nveskor: DIR1: copying attributes to TMP1.$$$: Input/output error\n"},
      {"the listing cannot be read", "DIR1", listing, injected("read", "EIO", "@DIR1"), 1,
       "\r\r\nError encountered reading DIR1\a\r\n", "veskor: DIR1: reading: Input/output error\n"},
      {"the disk is full", "DIR1", listing, injected("write", "ENOSPC", "@TMP1.$$$"), 1, notWritten,
       "veskor: DIR1: writing data to TMP1.$$$: No space left on device\n"},
      {"the converted text cannot be synced", "DIR1", listing, injected("fsync", "EIO", "@TMP1.$$$"), 1, notWritten,
       "veskor: DIR1: writing data to TMP1.$$$: Input/output error\n"},
  };
  for (const Case& c : cases) {
    if (!c.strace.empty() && !traced) continue;
    Sandbox sandbox;
    std::filesystem::create_directory("ADIR");
    if (c.listing != nullptr) writeFile("DIR1", c.listing);
    std::vector<std::string> options = kTracerAside;
    for (std::string word : c.strace) {
      if (word.starts_with("@")) word = (std::filesystem::canonical(".") / word.substr(1)).string();
      options.push_back(word);
    }
    const RunResult result =
        finish(c.strace.empty() ? startVeskor(sandbox, {c.name}) : startUnderStrace(sandbox, options, {c.name}));
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_TRUE(result.out.ends_with(c.end)) << c.what << "\n" << result.out;
    EXPECT_EQ(result.err, c.err) << c.what;
    if (c.listing != nullptr) {
      EXPECT_EQ(readFile("DIR1"), c.listing) << c.what;
      EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"ADIR", "DIR1"})) << c.what << ": nothing is left";
    }
  }
  if (!traced) GTEST_SKIP() << "strace is not usable here: only the runs without it were made";
}

// A run in the background of its terminal, as "veskor DIR1 &" at a shell:
// it neither sets the terminal's modes nor puts them back, reads nothing
// typed there (a whole line, which a read would get at once), and is never
// stopped for either; its busy wait goes on as in the foreground.
TEST(BackgroundRun, WaitsWithoutTouchingTheTerminal) {
  Sandbox sandbox;
  writeFile("DIR1", kOneLine);
  LockHolder holder("DIR1");
  const std::unique_ptr<TerminalRun> run = startAtTerminal(sandbox, {"DIR1"}, TerminalRun::Job::kBackground);
  if (!run) GTEST_SKIP() << "no pseudo-terminal here";
  const struct termios before = run->settings();
  ASSERT_TRUE(run->waitFor("busy, will retry for 29", 10000)) << run->screen();
  EXPECT_TRUE(sameSettings(run->settings(), before)) << "no single-key mode in the background";
  run->type("\x1b\n");
  ASSERT_TRUE(run->waitFor("busy, will retry for 27", 5000)) << run->screen();
  holder.release();
  const RunResult result = run->finish();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("PROCESS COMPLETE!"), std::string::npos) << result.out;
  EXPECT_TRUE(sameSettings(run->settings(), before));
  EXPECT_EQ(readFile("DIR1"), kOneLineConverted);
}

// The console of a run on the listing whose standard output is the
// non-blocking writeEnd, read from readEnd only once the run has long
// filled it; the run's status in *status.
std::string readLate(const Sandbox& sandbox, int writeEnd, int readEnd, int* status) {
  fcntl(writeEnd, F_SETFL, fcntl(writeEnd, F_GETFL) | O_NONBLOCK);
  const Child child = startInChild(sandbox, [&] {
    dup2(writeEnd, 1);
    close(writeEnd);
    close(readEnd);
    execVeskor({"DIR1"});
  });
  close(writeEnd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string got;
  char block[4096];
  for (long n; (n = read(readEnd, block, sizeof block)) > 0;) got.append(block, static_cast<std::size_t>(n));
  close(readEnd);
  *status = finish(child).status;
  return got;
}

// Standard output left non-blocking, as an event loop or a log collector
// may leave a pipe or a terminal it shares: once it is full, the console
// waits until it is read and goes on, every byte in order, the end of the
// run included.
TEST(NonBlockingOutput, LosesNothingWhenReadLate) {
  const std::string listing = sampleListing(200 << 10);
  std::string wanted;
  {
    Sandbox sandbox;
    writeFile("DIR1", listing);
    wanted = runVeskor(sandbox, {"DIR1"}).out;
    ASSERT_TRUE(wanted.ends_with("PROCESS COMPLETE!"));
  }
  {
    Sandbox sandbox;
    writeFile("DIR1", listing);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    int status = -1;
    const std::string got = readLate(sandbox, ends[1], ends[0], &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got.size(), wanted.size()) << "a pipe";
    EXPECT_TRUE(got == wanted) << "a pipe: " << firstDifference(got, wanted);
  }
  {
    Sandbox sandbox;
    writeFile("DIR1", listing);
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    // Raw, so that the terminal hands on the console's bytes as they are.
    struct termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    int status = -1;
    const std::string got = readLate(sandbox, slave, master, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got.size(), wanted.size()) << "a pseudo-terminal";
    EXPECT_TRUE(got == wanted) << "a pseudo-terminal: " << firstDifference(got, wanted);
  }
}

// What the run was asked for is the help or the version alone: when it
// cannot be written, the run fails and says why, as GNU tools do.
TEST(HelpAndVersion, FailWhenTheyCannotBeWritten) {
  for (const char* option : {"--help", "--version"}) {
    Sandbox sandbox;
    const RunResult result = runInChild(sandbox, [option] {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0) _exit(kNotSwitched);
      dup2(full, 1);
      execVeskor({option});
    });
    if (result.status == kNotSwitched) GTEST_SKIP() << "no /dev/full here";
    EXPECT_EQ(result.status, 1) << option;
    EXPECT_EQ(result.err, "veskor: write error: No space left on device\n") << option;
  }
}

}  // namespace
}  // namespace veskor::testing
