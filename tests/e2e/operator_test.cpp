// An operator's runs of the real binary, from a shell or from cron:
// several listings in one run, a listing converted already, what a failed
// run leaves, the signals that end a run, other programs' record locks,
// and the options a Unix user types.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/listings.h"
#include "support/lock_holder.h"
#include "support/strace.h"
#include "support/terminal.h"

namespace veskor::testing {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct stat statusOf(const std::string& path) {
  struct stat info = {};
  if (lstat(path.c_str(), &info) != 0) throw std::runtime_error("no " + path);
  return info;
}

// Whether path exists and holds size bytes: the converted text is written
// once the temporary file is as long as the listing.
bool holdsBytes(const std::string& path, std::size_t size) {
  struct stat info = {};
  return lstat(path.c_str(), &info) == 0 && static_cast<std::size_t>(info.st_size) == size;
}

// strace with the tracer as a grandchild (-D), so that the child started
// is veskor itself and ends as veskor ends, by a signal too.
const std::vector<std::string> kTracerAside = {"-D", "-qq", "--seccomp-bpf", "-o", "/dev/null"};

Child startTraced(const Sandbox& sandbox, std::vector<std::string> options, const std::vector<std::string>& args) {
  options.insert(options.begin(), kTracerAside.begin(), kTracerAside.end());
  return startUnderStrace(sandbox, options, args);
}

// strace's options that hold the nth call of one of calls back for half a
// second on its way in: a moment of the run made long enough to act in.
std::vector<std::string> delayed(const std::string& calls, int nth) { return holding(calls, std::to_string(nth), 500); }

// The start of 2000, in seconds since 1970: a modification time long
// past, so that any later change of the file shows.
constexpr time_t kLongPast = 946684800;

void setTimesLongPast(const std::string& path) {
  using std::chrono::file_clock;
  std::filesystem::last_write_time(path,
                                   file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(kLongPast))));
}

// What a shell gives a job in the foreground, while this lives: the
// ending signals at their default actions, since a job started in the
// background (as this test may be) ignores SIGINT and SIGQUIT, and so
// would veskor; and no core dumps, which SIGQUIT's default action would
// leave in the work directory.
class ForegroundJob {
 public:
  ForegroundJob() {
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (std::size_t n = 0; n < std::size(kEndingSignals); ++n) {
      sigaction(kEndingSignals[n], &standard, &savedActions[n]);
    }
    getrlimit(RLIMIT_CORE, &savedCore);
    const struct rlimit none = {0, savedCore.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
  }
  ~ForegroundJob() {
    for (std::size_t n = 0; n < std::size(kEndingSignals); ++n) sigaction(kEndingSignals[n], &savedActions[n], nullptr);
    setrlimit(RLIMIT_CORE, &savedCore);
  }
  ForegroundJob(const ForegroundJob&) = delete;
  ForegroundJob& operator=(const ForegroundJob&) = delete;

 private:
  struct sigaction savedActions[std::size(kEndingSignals)] = {};
  struct rlimit savedCore = {};
};

// Every listing is converted as if it were the run's only one: the same
// console, its own TMP1.$$$, and the listing rules from their start, so
// that the second listing's heading is no file entry line because of the
// first one's dates.
TEST(Operands, EachIsConvertedAsItsOwnRun) {
  Sandbox sandbox;
  const std::string heading = "NEW UPLOADS FOR THE WEEK OF JANUARY THE FOURTH, ALL OF THEM CHECKED\r\n";
  const std::vector<std::string> names = {"DIR1", "DIR2"};
  const std::vector<std::string> listings = {kListing, heading + "B.ZIP             200  01-04-93  SECOND ONE\r\n"};
  // Each alone first, for what a run of it shows and makes.
  std::string alone;
  std::vector<std::string> converted;
  for (std::size_t n = 0; n < names.size(); ++n) {
    writeFile(names[n], listings[n]);
    const RunResult result = runVeskor(sandbox, {names[n]});
    ASSERT_EQ(result.status, 0) << result.out;
    alone += result.out;
    converted.push_back(readFile(names[n]));
    writeFile(names[n], listings[n]);
    unlink((names[n] + ".BAK").c_str());
  }
  ASSERT_TRUE(converted[1].starts_with(heading));
  const RunResult both = runVeskor(sandbox, names);
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.out, alone);
  EXPECT_EQ(both.err, "");
  for (std::size_t n = 0; n < names.size(); ++n) {
    EXPECT_EQ(readFile(names[n]), converted[n]) << names[n];
    EXPECT_EQ(readFile(names[n] + ".BAK"), listings[n]) << names[n];
  }
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK", "DIR2", "DIR2.BAK"}));
}

// A listing that fails leaves the rest to be converted; the status is
// the first failure's.
TEST(Operands, AFailureDoesNotStopTheRest) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string missing = "NOSUCH: No such file or directory\r\nveskor: NOSUCH: No such file or directory\n";
  const std::string empty = "veskor: EMPTY: listing is empty\n";
  const Case cases[] = {
      {{"NOSUCH", "DIR1"}, 2, missing},
      {{"DIR1", "EMPTY", "DIR2"}, 1, empty},
      {{"DIR1", "NOSUCH", "EMPTY", "DIR2"}, 2, missing + empty},
      {{"EMPTY", "NOSUCH", "DIR1"}, 1, empty + missing},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    writeFile("DIR1", kListing);
    writeFile("DIR2", kListing);
    writeFile("EMPTY", "");
    const RunResult result = runVeskor(sandbox, c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << what;
    EXPECT_EQ(result.err, c.err) << what;
    EXPECT_EQ(countOf(result.out, "Memory Available"), static_cast<int>(c.args.size())) << what;
    std::vector<std::string> left = {"DIR1", "DIR2", "EMPTY"};
    for (const std::string name : {"DIR1", "DIR2"}) {
      const bool named = std::find(c.args.begin(), c.args.end(), name) != c.args.end();
      EXPECT_EQ(readFile(name), named ? kConverted : kListing) << what << ": " << name;
      if (named) left.push_back(name + ".BAK");
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(sandbox.files(), left) << what << ": no temporary file either";
  }
}

// A listing whose backup name is its own, or that of a listing before it
// in the run, is not converted: converting it would replace a backup that
// this run made. Found by the directory the backup lies in, however the
// listings were named.
TEST(Operands, ABackupNameTakenIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // the message, empty when none
    std::vector<std::string> converted;
    std::string backupOf;  // whose old text DIR1.BAK holds; empty: the earlier backup
  };
  const Case cases[] = {
      {{"DIR1.LST", "DIR1.NEW", "DIR2"},
       "DIR1.NEW would share its backup DIR1.BAK with DIR1.LST",
       {"DIR1.LST", "DIR2"},
       "DIR1.LST"},
      {{"DIR1", "DIR1"}, "DIR1 would share its backup DIR1.BAK with DIR1", {"DIR1"}, "DIR1"},
      {{"DIR1", "./DIR1"}, "./DIR1 would share its backup DIR1.BAK with DIR1", {"DIR1"}, "DIR1"},
      // here is a symbolic link to the work directory.
      {{"DIR1.LST", "here/DIR1.NEW"},
       "here/DIR1.NEW would share its backup ./DIR1.BAK with DIR1.LST",
       {"DIR1.LST"},
       "DIR1.LST"},
      {{"DIR1.BAK", "DIR2"}, "DIR1.BAK is named like its own backup DIR1.BAK", {"DIR2"}, ""},
      // Another directory, another backup.
      {{"DIR1.LST", "lists/DIR1.NEW"}, "", {"DIR1.LST", "lists/DIR1.NEW"}, "DIR1.LST"},
  };
  const std::vector<std::string> listings = {"DIR1", "DIR1.LST", "DIR1.NEW", "DIR2", "lists/DIR1.NEW"};
  // Each listing has a text of its own, so that a backup tells whose it is.
  const auto textOf = [](const std::string& name) {
    return "FILES OF " + name + "\r\nA.ZIP             100  01-02-93  DESCRIPTION ONE\r\n";
  };
  const auto convertedOf = [](const std::string& name) {
    return "FILES OF " + name + "\r\nA.ZIP             100  01-02-93  Description one\r\n";
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    std::filesystem::create_directory("lists");
    ASSERT_EQ(symlink(".", "here"), 0);
    for (const std::string& name : listings) writeFile(name, textOf(name));
    writeFile("DIR1.BAK", kEarlierBackup);
    const RunResult result = runVeskor(sandbox, c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.refusal.empty() ? 0 : 1) << what;
    EXPECT_EQ(countOf(result.out, "Error encountered"), c.refusal.empty() ? 0 : 1) << what << "\n" << result.out;
    if (!c.refusal.empty()) {
      EXPECT_NE(result.out.find(kMemoryLine + "\r\r\nError encountered: " + c.refusal + "\a\r\n"), std::string::npos)
          << what << "\n"
          << result.out;
    }
    EXPECT_EQ(result.err, "") << what;
    for (const std::string& name : listings) {
      const bool converted = std::find(c.converted.begin(), c.converted.end(), name) != c.converted.end();
      EXPECT_EQ(readFile(name), converted ? convertedOf(name) : textOf(name)) << what << ": " << name;
    }
    EXPECT_EQ(readFile("DIR1.BAK"), c.backupOf.empty() ? kEarlierBackup : textOf(c.backupOf)) << what;
    std::vector<std::string> left = {"DIR1", "DIR1.BAK", "DIR1.LST", "DIR1.NEW", "DIR2", "here", "lists"};
    if (readFile("DIR2") != textOf("DIR2")) left.push_back("DIR2.BAK");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(sandbox.files(), left) << what;
  }
}

// Every listing waits its own 30 seconds, and ESC in a later listing's
// wait ends the run there, the listings after it untouched. Through a
// pipe one key is taken a step: x and y at DIR1's two, ESC at DIR2's
// first.
TEST(Operands, EscapeInALaterWaitEndsTheRun) {
  Sandbox sandbox;
  for (const char* name : {"DIR1", "DIR2", "DIR3"}) writeFile(name, kListing);
  LockHolder first("DIR1");
  LockHolder second("DIR2");
  const Child run = startVeskor(sandbox, {"DIR1", "DIR2", "DIR3"}, "xy\x1b");
  ASSERT_TRUE(waitForOutput(run, busyMessage("DIR1", 29), 10000)) << outputSoFar(run);
  // In the second step's one-second pause, so that DIR1 opens on the third.
  first.release();
  const RunResult result = finish(run);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find(kMemoryLine + busyMessages("DIR1", 30, 29) + "\r\r\nStart - Reading in DIR1"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with("\r\r\nPROCESS COMPLETE!" + kMemoryLine + busyMessage("DIR2", 30) +
                                   "\r\r\nProcess aborted\a\r\r\n"))
      << result.out;
  EXPECT_EQ(readFile("DIR1"), kConverted);
  EXPECT_EQ(readFile("DIR2"), kListing);
  EXPECT_EQ(readFile("DIR3"), kListing);
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK", "DIR2", "DIR3"}));
}

// A listing that is its own conversion, in a directory other than the
// current one: the run shows what any run shows and changes no name, so
// the earlier backup keeps what it held and the directory is not written.
TEST(ConvertedAlready, NoNameChangesAndTheDirectoryIsNotWritten) {
  Sandbox sandbox;
  std::filesystem::create_directory("lists");
  writeFile("lists/DIR1", kListing);
  const RunResult first = runVeskor(sandbox, {"lists/DIR1"});
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(readFile("lists/DIR1"), kConverted);
  writeFile("lists/DIR1.BAK", kEarlierBackup);
  setTimesLongPast("lists/DIR1");
  setTimesLongPast("lists");
  const struct stat listing = statusOf("lists/DIR1");
  const struct stat backup = statusOf("lists/DIR1.BAK");
  const RunResult second = runVeskor(sandbox, {"lists/DIR1"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(readFile("lists/DIR1"), kConverted);
  EXPECT_EQ(readFile("lists/DIR1.BAK"), kEarlierBackup);
  const struct stat listingAfter = statusOf("lists/DIR1");
  EXPECT_EQ(listingAfter.st_ino, listing.st_ino);
  EXPECT_EQ(listingAfter.st_nlink, 1u) << "no second name was made";
  EXPECT_EQ(listingAfter.st_mtim.tv_sec, listing.st_mtim.tv_sec);
  EXPECT_EQ(statusOf("lists/DIR1.BAK").st_ino, backup.st_ino);
  const struct stat dirAfter = statusOf("lists");
  EXPECT_EQ(dirAfter.st_mtim.tv_sec, kLongPast) << "the listing's directory was written";
  EXPECT_EQ(dirAfter.st_mtim.tv_nsec, 0);
  EXPECT_EQ(sandbox.files(), std::vector<std::string>{"lists"}) << "the temporary file is gone";
}

// The shell command that runs veskor on DIR1 under strace, its writes and
// reads at an offset in the file trace, standard output on the null device
// and standard error in the file err.
std::string tracedIntoNull(const std::string& trace, const std::string& err) {
  return "strace -f -qq -e trace=write,pread64 -o '" + trace + "' '" + veskorBinary() + "' DIR1 >/dev/null 2>'" + err +
         "'";
}

// Without the echo, as from cron: a run whose standard output is the null
// device writes nothing there, and shows on standard error, leaves on disk
// and ends with what the same run into a file does. A run that lowercases
// a letter reads the listing once; only one whose pass changed nothing
// reads it back, to learn whether its text is the listing's own.
TEST(NullConsole, NothingWrittenThereAndTheRestAsIntoAFile) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
  struct Case {
    const char* what;
    const char* listing;  // DIR1's bytes; null: no DIR1
    bool readBack;        // the listing is read again after the pass
  };
  const Case cases[] = {
      {"a listing", kListing.c_str(), false},
      {"a listing converted already", kConverted.c_str(), true},
      {"an empty listing", "", false},
      {"a missing listing", nullptr, false},
  };
  for (const Case& c : cases) {
    RunResult intoFile;
    std::vector<std::string> files;
    std::string converted;
    {
      Sandbox sandbox;
      if (c.listing != nullptr) writeFile("DIR1", c.listing);
      intoFile = runVeskor(sandbox, {"DIR1"});
      files = sandbox.files();
      if (intoFile.status == 0) converted = readFile("DIR1");
    }
    Sandbox sandbox;
    if (c.listing != nullptr) writeFile("DIR1", c.listing);
    const std::string trace = sandbox.root() + "/trace";
    const std::string err = sandbox.root() + "/err";
    int status = -1;
    commandOutput(tracedIntoNull(trace, err), &status);
    const std::string calls = readFile(trace);
    EXPECT_EQ(calls.find("write(1,"), std::string::npos) << c.what << ": the echo was written\n" << calls;
    // The reads of the comparison, in blocks of 64 KiB; the loader reads
    // the libraries with pread64 too.
    EXPECT_EQ(calls.find(", 65536, 0) = ") != std::string::npos, c.readBack) << c.what << "\n" << calls;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == intoFile.status) << c.what;
    EXPECT_EQ(readFile(err), intoFile.err) << c.what;
    EXPECT_EQ(sandbox.files(), files) << c.what;
    if (intoFile.status == 0) {
      EXPECT_EQ(readFile("DIR1"), converted) << c.what;
    }
  }
}

// At a terminal the echo goes out a flush's lines at a time, with the
// flush's report, instead of a write for every line; the messages still
// go out at once, each in its own write.
TEST(TerminalEcho, AFlushsLinesInOneWrite) {
  if (!straceWorks() || !commandWorks("script -qefc true /dev/null")) GTEST_SKIP() << "no strace or script here";
  Sandbox sandbox;
  // About five flushes' worth, and about 3,000 lines echoed.
  writeFile("DIR1", sampleListing(300000));
  const std::string trace = sandbox.root() + "/trace";
  const std::string command = "script -qefc \"strace -f -qq -e trace=write -o '" + trace + "' '" + veskorBinary() +
                              "' DIR1\" /dev/null >/dev/null";
  int status = -1;
  commandOutput(command, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string calls = readFile(trace);
  std::size_t writes = 0;
  for (std::size_t at = calls.find("write(1,"); at != std::string::npos; at = calls.find("write(1,", at + 1)) ++writes;
  // The memory line, the start line, each flush's echo with its report,
  // the completion line: the messages' numbers and texts are written
  // piece by piece, a few writes each.
  EXPECT_GT(writes, 5u);
  EXPECT_LT(writes, 60u) << calls.substr(0, 2000);
  EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"}));
}

// A failure whose message names no temporary file leaves none, and
// removes the temporary name only while it still stands for the file this
// run made.
TEST(TemporaryFile, GoesWithEveryFailureThatDoesNotNameIt) {
  const bool traced = straceWorks(kTracerAside);
  const std::string planted = "ANOTHER PROGRAM'S FILE\r\n";
  struct Case {
    const char* what;
    std::string listing;
    std::vector<std::string> strace;  // strace's options, "@NAME" a file's path; none: veskor alone
    std::function<void()> meanwhile;  // once the converted text is written, while its sync is held back
    int runs;
    std::string end;  // how the console output ends
    std::string err;
    std::vector<std::string> left;
  };
  const auto touchListing = [] { setTimesLongPast("DIR1"); };
  const auto plantTemporary = [&] {
    writeFile("planted", planted);
    rename("planted", "TMP1.$$$");
  };
  const std::string changed = changedMessage("DIR1");
  const std::string notWritten = "\r\r\nError encountered writing data to TMP1.$$$";
  const Case cases[] = {
      // Each run used to leave one more: TMP1.$$$, then TMP2.$$$...
      {"an empty listing, five times",
       "",
       {},
       nullptr,
       5,
       "\r\r\nError encountered allocating 0 bytes\a\r\n",
       "veskor: DIR1: listing is empty\n",
       {"DIR1"}},
      {"the owner cannot be given to it",
       kListing,
       {"-e", "trace=fchown", "-e", "inject=fchown:error=EIO"},
       nullptr,
       1,
       "\r\r\nError encountered copying owner to TMP1.$$$\a\r\n",
       "TMP1.$$$: Input/output error\r\nveskor: DIR1: copying owner to TMP1.$$$: Input/output error\n",
       {"DIR1"}},
      {"the listing cannot be read",
       kListing,
       {"-P", "@DIR1", "-e", "trace=read", "-e", "inject=read:error=EIO"},
       nullptr,
       1,
       "\r\r\nError encountered reading DIR1\a\r\n",
       "veskor: DIR1: reading: Input/output error\n",
       {"DIR1"}},
      {"the disk is full",
       kListing,
       {"-P", "@TMP1.$$$", "-e", "trace=write", "-e", "inject=write:error=ENOSPC"},
       nullptr,
       1,
       notWritten,
       "veskor: DIR1: writing data to TMP1.$$$: No space left on device\n",
       {"DIR1"}},
      {"the text cannot be synced",
       kListing,
       {"-P", "@TMP1.$$$", "-e", "trace=fsync", "-e", "inject=fsync:error=EIO"},
       nullptr,
       1,
       notWritten,
       "veskor: DIR1: writing data to TMP1.$$$: Input/output error\n",
       {"DIR1"}},
      {"the listing is changed meanwhile", kListing, delayed("fsync", 1), touchListing, 1, changed, "", {"DIR1"}},
      // Nothing to replace, but the listing must still be as it was read.
      {"a listing that is its own conversion is changed meanwhile",
       kConverted,
       delayed("fsync", 1),
       touchListing,
       1,
       changed,
       "",
       {"DIR1"}},
      // Not ours to remove.
      {"another file is put at the temporary name meanwhile",
       kListing,
       delayed("fsync", 1),
       plantTemporary,
       1,
       swappedMessage("TMP1.$$$"),
       "",
       {"DIR1", "TMP1.$$$"}},
  };
  for (const Case& c : cases) {
    if (!c.strace.empty() && !traced) continue;
    Sandbox sandbox;
    writeFile("DIR1", c.listing);
    // strace -P wants a file's path as the kernel gives it for the open
    // file; another it resolves, and says so on standard error.
    std::vector<std::string> options = c.strace;
    for (std::string& word : options) {
      if (word.starts_with("@")) word = (std::filesystem::canonical(".") / word.substr(1)).string();
    }
    RunResult result;
    for (int run = 0; run < c.runs; ++run) {
      const Child child = options.empty() ? startVeskor(sandbox, {"DIR1"}) : startTraced(sandbox, options, {"DIR1"});
      if (c.meanwhile) {
        EXPECT_TRUE(waitUntil([&] { return holdsBytes("TMP1.$$$", c.listing.size()); }, 5000)) << c.what;
        c.meanwhile();
      }
      result = finish(child);
    }
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_TRUE(result.out.ends_with(c.end)) << c.what << "\n" << result.out;
    EXPECT_EQ(result.err, c.err) << c.what;
    EXPECT_EQ(sandbox.files(), c.left) << c.what;
    EXPECT_EQ(readFile("DIR1"), c.listing) << c.what;
    if (exists("TMP1.$$$")) {
      EXPECT_EQ(readFile("TMP1.$$$"), planted) << c.what;
    }
  }
  if (!traced) GTEST_SKIP() << "strace is not usable here: only the runs without it were made";
}

// Three listings, the second held by another program: a signal in its
// wait ends the whole run as it ends any program, by that signal, so that
// a shell loop stops too. The first stays converted, the others are not
// touched, and no temporary file is left (none is made before the wait
// ends).
struct SecondOfThreeHeld {
  SecondOfThreeHeld() {
    for (const char* name : {"DIR1", "DIR2", "DIR3"}) writeFile(name, kListing);
    holder.emplace("DIR2");
  }
  void expectEndedInItsWait(const RunResult& result, int signal) const {
    EXPECT_EQ(result.signal, signal) << strsignal(signal) << ", status " << result.status << "\n" << result.out;
    EXPECT_EQ(readFile("DIR1"), kConverted) << strsignal(signal);
    EXPECT_EQ(readFile("DIR2"), kListing) << strsignal(signal);
    EXPECT_EQ(readFile("DIR3"), kListing) << strsignal(signal);
    EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK", "DIR2", "DIR3"})) << strsignal(signal);
  }

  const std::vector<std::string> args = {"DIR1", "DIR2", "DIR3"};
  Sandbox sandbox;
  std::optional<LockHolder> holder;
};

TEST(EndingSignal, InAWaitThroughAPipeEndsTheRun) {
  const ForegroundJob foreground;
  for (const int signal : kEndingSignals) {
    const SecondOfThreeHeld held;
    const Child run = startVeskor(held.sandbox, held.args);
    ASSERT_TRUE(waitForOutput(run, busyMessage("DIR2", 30), 5000)) << outputSoFar(run);
    kill(run.pid, signal);
    held.expectEndedInItsWait(finish(run), signal);
  }
}

// At a terminal the wait reads single keys, unechoed: the signal puts the
// terminal back as it was before it ends the run.
TEST(EndingSignal, InAWaitAtATerminalEndsTheRunAndPutsTheTerminalBack) {
  const ForegroundJob foreground;
  for (const int signal : kEndingSignals) {
    const SecondOfThreeHeld held;
    const std::unique_ptr<TerminalRun> run = startAtTerminal(held.sandbox, held.args);
    if (!run) GTEST_SKIP() << "no pseudo-terminal here";
    const struct termios before = run->settings();
    ASSERT_TRUE(run->waitFor("DIR2 busy, will retry for 30", 5000)) << run->screen();
    EXPECT_FALSE(sameSettings(run->settings(), before)) << "single-key mode during the wait";
    run->signal(signal);
    const RunResult result = run->finish();
    EXPECT_TRUE(sameSettings(run->settings(), before)) << strsignal(signal);
    held.expectEndedInItsWait(result, signal);
  }
}

// Before the names change, the signal removes the temporary file and ends
// the run by that signal; the listing and its backup stay as they were.
// Here it comes while the converted text's sync is held back.
TEST(EndingSignal, BeforeTheNamesChangeTheTemporaryFileGoes) {
  if (!straceWorks(kTracerAside)) GTEST_SKIP() << "strace is not usable here";
  const ForegroundJob foreground;
  for (const int signal : kEndingSignals) {
    Sandbox sandbox;
    writeListingWithBackup();
    const Child run = startTraced(sandbox, delayed("fsync", 1), {"DIR1"});
    ASSERT_TRUE(waitUntil([] { return holdsBytes("TMP1.$$$", kListing.size()); }, 5000)) << strsignal(signal);
    kill(run.pid, signal);
    const RunResult result = finish(run);
    EXPECT_EQ(result.signal, signal) << strsignal(signal) << ", status " << result.status << "\n" << result.out;
    EXPECT_EQ(readFile("DIR1"), kListing) << strsignal(signal);
    EXPECT_EQ(readFile("DIR1.BAK"), kEarlierBackup) << strsignal(signal);
    EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"})) << strsignal(signal);
  }
}

// From the first name change to the directory's sync the signal waits:
// the replacement is made whole, and then the run ends by the signal.
// The renames are held back in turn: first the fresh second name of the
// listing over the earlier backup, then the converted text over the
// listing.
TEST(EndingSignal, WhileTheNamesChangeTheReplacementIsMadeFirst) {
  if (!straceWorks(kTracerAside)) GTEST_SKIP() << "strace is not usable here";
  const ForegroundJob foreground;
  struct Case {
    int rename;  // which name change is held back: the backup's rename, the listing's exchange
    int signal;
  };
  // Each of the four signals once.
  const Case cases[] = {{1, SIGINT}, {1, SIGHUP}, {2, SIGTERM}, {2, SIGQUIT}};
  for (const Case& c : cases) {
    Sandbox sandbox;
    writeListingWithBackup();
    const ino_t read = statusOf("DIR1").st_ino;
    // The fresh name is made just before the first rename; the second
    // comes once the backup is the listing read.
    const auto held = [&] {
      if (c.rename == 1) return exists("TMP2.$$$");
      struct stat backup = {};
      return !exists("TMP2.$$$") && lstat("DIR1.BAK", &backup) == 0 && backup.st_ino == read;
    };
    const Child run = startTraced(sandbox, c.rename == 1 ? delayed("renameat", 1) : delayed("renameat2", 1), {"DIR1"});
    ASSERT_TRUE(waitUntil(held, 5000)) << "rename " << c.rename;
    kill(run.pid, c.signal);
    const RunResult result = finish(run);
    const std::string what = "rename " + std::to_string(c.rename) + ", " + strsignal(c.signal);
    EXPECT_EQ(result.signal, c.signal) << what << ", status " << result.status << "\n" << result.out;
    EXPECT_EQ(readFile("DIR1"), kConverted) << what;
    EXPECT_EQ(readFile("DIR1.BAK"), kListing) << what;
    EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"DIR1", "DIR1.BAK"})) << what;
  }
}

// A write lock of another program's on any of the listing's bytes, POSIX
// or OFD, makes it busy as a flock does; a read lock shares it.
TEST(RecordLock, WriteLocksMakeTheListingBusyReadLocksDoNot) {
  struct Case {
    const char* what;
    LockHolder::Kind kind;
    off_t start;
    off_t length;
    bool busy;
  };
  const Case cases[] = {
      {"a POSIX write lock on one record", LockHolder::Kind::kPosixWrite, 10, 5, true},
      {"an OFD write lock on the whole file", LockHolder::Kind::kOfdWrite, 0, 0, true},
      {"a POSIX read lock on the whole file", LockHolder::Kind::kPosixRead, 0, 0, false},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    writeFile("DIR1", kListing);
    LockHolder holder("DIR1", c.kind, c.start, c.length);
    const Child run = startVeskor(sandbox, {"DIR1"});
    if (c.busy) {
      ASSERT_TRUE(waitForOutput(run, busyMessage("DIR1", 30), 5000)) << c.what << "\n" << outputSoFar(run);
      holder.release();
    }
    const RunResult result = finish(run);
    EXPECT_EQ(result.status, 0) << c.what;
    const std::string opened = c.busy ? busyMessage("DIR1", 30) : "\r\r\nStart - Reading in DIR1";
    EXPECT_TRUE(result.out.starts_with(kMemoryLine + opened)) << c.what << "\n" << result.out;
    EXPECT_EQ(readFile("DIR1"), kConverted) << c.what;
    EXPECT_EQ(readFile("DIR1.BAK"), kListing) << c.what;
  }
}

// The options a Unix user types, all of them looked at before any listing
// is touched; the DOS usage text stays for a run without a listing.
TEST(Options, AsAUnixUserTypesThem) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, whole or how it starts
    bool whole;
    std::string err;
    std::vector<std::string> converted;
  };
  const std::string usage = "Usage: veskor [--] LISTING...\n";
  const std::string refused = "veskor: unknown option ";
  const std::string dosUsage =
      "\r\r\nUsage: VESKOR filename Ver 1.0\r\r\n\r\r\nPurpose: Converts PCBoards DIR file description text to "
      "lowercase\r\r\n";
  const Case cases[] = {
      {{"--help"}, 0, usage, false, "", {}},
      {{"--help", "DIR1"}, 0, usage, false, "", {}},
      {{"--version"}, 0, "veskor 1.0.0\n", true, "", {}},
      {{"--version", "DIR1"}, 0, "veskor 1.0.0\n", true, "", {}},
      {{"-x"}, 1, "", true, refused + "-x\n" + usage, {}},
      {{"--bogus", "DIR1"}, 1, "", true, refused + "--bogus\n" + usage, {}},
      {{"-x", "--help"}, 1, "", true, refused + "-x\n" + usage, {}},
      {{"--"}, 1, dosUsage, true, "", {}},
      {{"--", "-x"}, 0, kMemoryLine, false, "", {"-x"}},
      {{"--", "--help"},
       2,
       kMemoryLine,
       false,
       "--help: No such file or directory\r\nveskor: --help: No such file or directory\n",
       {}},
      {{"./-x"}, 0, kMemoryLine, false, "", {"-x"}},
      {{"-"}, 0, kMemoryLine, false, "", {"-"}},
      {{"--", "DIR1", "-"}, 0, kMemoryLine, false, "", {"DIR1", "-"}},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    for (const char* name : {"DIR1", "-x", "-"}) writeFile(name, kListing);
    const RunResult result = runVeskor(sandbox, c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << what;
    if (c.whole) {
      EXPECT_EQ(result.out, c.out) << what;
    } else {
      EXPECT_TRUE(result.out.starts_with(c.out)) << what << "\n" << result.out;
    }
    EXPECT_EQ(result.err, c.err) << what;
    for (const std::string name : {"DIR1", "-x", "-"}) {
      const bool converted = std::find(c.converted.begin(), c.converted.end(), name) != c.converted.end();
      EXPECT_EQ(readFile(name), converted ? kConverted : kListing) << what << ": " << name;
      EXPECT_EQ(exists(name + ".BAK"), converted) << what << ": " << name;
    }
  }
}

// --help's text is plain Unix text, whole lines with no CR, not DOS text
// mode.
TEST(Options, HelpIsPlainText) {
  Sandbox sandbox;
  const RunResult result = runVeskor(sandbox, {"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.find('\r'), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("\n")) << result.out;
  EXPECT_EQ(result.err, "");
}

// Every option before -- is looked at before any listing is touched, so
// an unknown one after a listing (or after the listing named "-") ends the
// run with that listing untouched.
TEST(Options, AnUnknownOptionAfterAListingIsRefusedBeforeIt) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"DIR1", "-x"}, {"-", "-x"}}) {
    Sandbox sandbox;
    writeFile("DIR1", kListing);
    writeFile("-", kListing);
    const RunResult result = runVeskor(sandbox, args);
    const std::string what = ::testing::PrintToString(args);
    EXPECT_EQ(result.status, 1) << what;
    EXPECT_EQ(result.out, "") << what;
    EXPECT_EQ(result.err, "veskor: unknown option -x\nUsage: veskor [--] LISTING...\n") << what;
    EXPECT_EQ(sandbox.files(), (std::vector<std::string>{"-", "DIR1"})) << what;
  }
}

}  // namespace
}  // namespace veskor::testing
