// Real faults on the real binary: a full disk, a file-size limit, a console
// nobody reads, kills at random moments, and single system calls failed by
// strace. Whatever happens, the listing's name holds the whole old text or
// the whole new one.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"

namespace veskor::testing {
namespace {

// The converted text of a listing, from a clean run on a copy.
std::string convertedOf(const Sandbox& sandbox, const std::string& listing) {
  mkdir("clean", 0700);
  writeFile("clean/DIR1", listing);
  const RunResult result = runVeskor(sandbox, {"clean/DIR1"});
  EXPECT_EQ(result.status, 0);
  std::string converted = readFile("clean/DIR1");
  unlink("clean/DIR1");
  unlink("clean/DIR1.BAK");
  rmdir("clean");
  return converted;
}

TEST(Reliability, DiskFullInTheCurrentDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Sandbox sandbox;
  const std::string listing = sampleListing(300000);
  writeFile("DIR1", listing);
  const std::string full = sandbox.root() + "/full";
  mkdir(full.c_str(), 0700);
  if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs here";
  const RunResult result = runInChild(sandbox, [&] {
    if (chdir(full.c_str()) != 0) _exit(97);
    execVeskor({sandbox.work() + "/DIR1"});
  });
  umount2(full.c_str(), MNT_DETACH);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with("\r\r\nError encountered writing data to TMP1.$$$"))
      << result.out.substr(result.out.size() - 200);
  EXPECT_EQ(readFile("DIR1"), listing);
  EXPECT_FALSE(exists("DIR1.BAK"));
}

TEST(Reliability, FileSizeLimit) {
  for (const bool ignored : {false, true}) {
    Sandbox sandbox;
    const std::string listing = sampleListing(300000);
    writeFile("DIR1", listing);
    const RunResult result = runInChild(sandbox, [&] {
      struct rlimit limit = {100000, 100000};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL);
      execVeskor({"DIR1"});
    });
    if (ignored) {
      // The limit holds for the console's file as well, so the message
      // itself may be cut; the status tells.
      EXPECT_EQ(result.status, 1);
    } else {
      EXPECT_EQ(result.signal, SIGXFSZ);
    }
    EXPECT_EQ(readFile("DIR1"), listing) << (ignored ? "SIGXFSZ ignored" : "SIGXFSZ at its default");
    EXPECT_FALSE(exists("DIR1.BAK"));
  }
}

TEST(Reliability, ConsoleThatCannotBeWritten) {
  for (const char* where : {"/dev/full", "a closed pipe"}) {
    Sandbox sandbox;
    const std::string listing = sampleListing(200000);
    writeFile("DIR1", listing);
    const std::string converted = convertedOf(sandbox, listing);
    const RunResult result = runInChild(sandbox, [&] {
      if (std::string(where) == "/dev/full") {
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
  const std::string converted = convertedOf(sandbox, listing);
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

bool straceWorks() { return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0; }

TEST(Reliability, SystemCallsFailedByStrace) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime makes write calls of its own, which the injected
  // faults would break instead of the program's.
  GTEST_SKIP() << "not under a sanitizer";
#endif
  struct Case {
    const char* inject;
    int status;
    const char* messageEnd;  // how the console output ends
    bool converted;
  };
  const Case cases[] = {
      {"fsync:error=EIO", 1, "\r\r\nError encountered writing data to TMP1.$$$", false},
      {"write:error=ENOSPC:when=3+", 1, "", false},
      {"rename,renameat,renameat2:error=EIO", 1, "converted text left in TMP1.$$$\a\r\n", false},
      {"link,linkat:error=EPERM", 0, "\r\r\nPROCESS COMPLETE!", true},
      {"unlink,unlinkat:error=EACCES", 1,
       "\r\r\nError encountered deleting DIR1.BAK, converted text left in TMP1.$$$\a\r\n", false},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    const std::string listing = sampleListing(100000);
    const std::string converted = convertedOf(sandbox, listing);
    writeFile("DIR1", listing);
    writeFile("DIR1.BAK", "EARLIER\r\n");
    const RunResult result = runInChild(sandbox, [&] {
      const std::string program = veskorBinary();
      const std::string inject = std::string("inject=") + c.inject;
      execlp("strace", "strace", "-f", "-o", "/dev/null", "-e", inject.c_str(), program.c_str(), "DIR1",
             static_cast<char*>(nullptr));
      _exit(97);
    });
    EXPECT_EQ(result.status, c.status) << c.inject;
    EXPECT_TRUE(result.out.ends_with(c.messageEnd)) << c.inject;
    EXPECT_EQ(readFile("DIR1"), c.converted ? converted : listing) << c.inject;
  }
}

}  // namespace
}  // namespace veskor::testing
