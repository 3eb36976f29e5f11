// Power cuts on real filesystems: veskor converts a listing on a
// loop-mounted ext4 or xfs, with its current directory there too, and at a
// random moment of the run the filesystem is shut down as a power failure
// would leave it, with its log flushed or not. After a remount the
// listing's name holds the whole old text or the whole new one, and beside
// the new one the backup holds the whole old text: when veskor runs from
// the listing's directory, from another one (the converted text is linked
// into the listing's through its handle), and where every hard link is
// refused and the names are exchanged instead. The same cuts on runs whose
// sync of the converted text is skipped must lose the listing, which shows
// that the cuts reach the moments that matter.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/mounts.h"
#include "support/strace.h"

#ifndef FS_SHUTDOWN_FLAGS_LOGFLUSH
// Older kernel headers know the shutdown's flags only by their XFS names;
// ext4 and xfs take the same.
#define FS_SHUTDOWN_FLAGS_LOGFLUSH 0x1
#define FS_SHUTDOWN_FLAGS_NOLOGFLUSH 0x2
#endif

namespace veskor::testing {
namespace {

// ext4 starts writing a file's data when the file is renamed over another
// (auto_da_alloc), and a cut that flushes the log then waits for that data:
// a missing sync of the converted text goes unseen on those cuts. Without
// the heuristic ext4 keeps the data in memory until writeback, as xfs
// does, so the listing survives on veskor's own fsync alone.
const Filesystem kExt4 = {"ext4", "mkfs.ext4", "-F", "noauto_da_alloc", 64};
// mkfs.xfs makes nothing under 300 MiB; the image is sparse.
const Filesystem kXfs = {"xfs", "mkfs.xfs", "-f", "", 320};

constexpr std::size_t kListingSize = 8u << 20;
constexpr int kCuts = 90;

// What the cuts left, by whether the log was flushed (0) or not (1).
struct Tally {
  int old[2] = {};
  int fresh[2] = {};
  int lost[2] = {};
  // Cuts that kept the old text with the converted text whole on disk in
  // TMP1.$$$: between its sync and the renames reaching the disk.
  int betweenSyncs = 0;
  long runMicros = 0;
  std::string firstLoss;  // what the first cut that lost the listing left
};

const char* const kFlagNames[2] = {"log flushed", "log not flushed"};

class PowerLoss : public ::testing::TestWithParam<Filesystem> {
 protected:
  void SetUp() override {
    const Filesystem& kind = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a filesystem needs root";
    disk = std::make_unique<LoopMount>(sandbox, kind);
    const std::string failure = disk->make();
    if (!failure.empty() && !disk->possible()) GTEST_SKIP() << failure;
    ASSERT_EQ(failure, "");
  }
  void TearDown() override { disk.reset(); }

  // How veskor runs: from the listing's directory; from another directory
  // of the same filesystem, so that the converted text gets its name in the
  // listing's directory through the open file's handle; with every hard
  // link refused (strace makes linkat fail as on FAT), so that the names
  // are exchanged instead; and with its sync of the converted text skipped.
  enum class Run { kInPlace, kLinked, kNoLinks, kSyncSkipped };

  // Cuts runs of veskor at seeded random moments and counts what each cut
  // left.
  void cutRuns(Run how, Tally& tally);

 private:
  std::string inRoot(const std::string& name) const { return disk->root() + "/" + name; }
  void freshListing(const std::string& listing, Run how);
  bool inTemporaryFile(const std::string& text) const;
  // With trace, under strace, which writes the links and renames there.
  Child startRun(Run how, const std::string& trace = "");

  Sandbox sandbox;
  std::unique_ptr<LoopMount> disk;
};

// Only the listing, on the disk before the run starts, so that a cut can
// take nothing from the old text that the run did not touch.
void PowerLoss::freshListing(const std::string& listing, Run how) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(disk->root())) {
    if (entry.path().filename() != "lost+found") std::filesystem::remove_all(entry.path(), ignored);
  }
  writeFile(inRoot("DIR1"), listing);
  if (how == Run::kLinked) {
    ASSERT_EQ(mkdir(inRoot("work").c_str(), 0755), 0);
  }
  const int fd = open(disk->root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(syncfs(fd), 0) << std::strerror(errno);
  close(fd);
}

// veskor on DIR1 with its current directory on the mounted filesystem, so
// that the temporary file and the renames are there too. strace, where a
// run needs it, fails every link or skips the first fsync, the one of the
// converted text, and lets everything else through; with trace it writes
// the links and renames there.
Child PowerLoss::startRun(Run how, const std::string& trace) {
  const std::string dir = how == Run::kLinked ? inRoot("work") : disk->root();
  return startInChild(sandbox, [dir, how, trace] {
    // The echo of every entry would only slow the run down.
    const int quiet = open("/dev/null", O_WRONLY);
    if (chdir(dir.c_str()) != 0 || quiet < 0 || dup2(quiet, 1) != 1) _exit(97);
    const std::string listing = how == Run::kLinked ? "../DIR1" : "DIR1";
    if (how != Run::kNoLinks && how != Run::kSyncSkipped && trace.empty()) execVeskor({listing});
    std::vector<std::string> options = {"--seccomp-bpf", "-qq", "-o", trace.empty() ? "/dev/null" : trace};
    if (how == Run::kNoLinks)
      options.insert(options.end(), {"-e", "trace=linkat,renameat2", "-e", "inject=linkat:error=EPERM"});
    if (how == Run::kSyncSkipped)
      options.insert(options.end(), {"-e", "trace=fsync", "-e", "inject=fsync:retval=0:when=1"});
    if (how == Run::kLinked) options.insert(options.end(), {"-e", "trace=linkat,renameat2"});
    execProgram(underStrace(options, {listing}), 97);
  });
}

// True when a temporary file of the run, in the listing's directory or the
// current one, holds text.
bool PowerLoss::inTemporaryFile(const std::string& text) const {
  for (const char* name : {"TMP1.$$$", "TMP2.$$$", "work/TMP1.$$$"}) {
    if (exists(inRoot(name)) && readFile(inRoot(name)) == text) return true;
  }
  return false;
}

void PowerLoss::cutRuns(Run how, Tally& tally) {
  const std::string listing = sampleListing(kListingSize);
  // How long a whole run takes here: the middle of five, each checked.
  // Each follows a remount, as every cut run does: the first writes after
  // a mount are slower.
  std::vector<long> lengths;
  std::string converted;
  for (int run = 0; run < 5; ++run) {
    const int error = disk->remount();
    ASSERT_EQ(error, 0) << "remounting: " << std::strerror(error);
    ASSERT_NO_FATAL_FAILURE(freshListing(listing, how));
    const auto started = std::chrono::steady_clock::now();
    const RunResult result = finish(startRun(how));
    lengths.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()));
    ASSERT_EQ(result.status, 0) << result.err;
    converted = readFile(inRoot("DIR1"));
    ASSERT_NE(converted, listing);
    ASSERT_EQ(readFile(inRoot("DIR1.BAK")), listing);
  }
  std::sort(lengths.begin(), lengths.end());
  tally.runMicros = lengths[2];
  if (how == Run::kLinked || how == Run::kNoLinks) {
    // The round is worth its cuts only where the run takes its way: the
    // open file linked into the listing's directory; or, with the link
    // refused, the backup's name exchanged with the listing's, which no
    // run with links does (it exchanges the converted text's).
    ASSERT_NO_FATAL_FAILURE(freshListing(listing, how));
    const std::string trace = sandbox.root() + "/TRACE";
    ASSERT_EQ(finish(startRun(how, trace)).status, 0);
    const std::string calls = readFile(trace);
    if (how == Run::kLinked) {
      ASSERT_NE(calls.find("/proc/self/fd/"), std::string::npos) << calls;
    } else {
      const std::regex exchange(R"("DIR1\.BAK", -?[0-9A-Z_]+, "DIR1", RENAME_EXCHANGE\) = 0)");
      ASSERT_TRUE(std::regex_search(calls, exchange)) << calls;
    }
  }

  // Two cuts in three fall in the run's last part, from the sync of the
  // converted text through the renames to a while after the end, where an
  // unflushed log tests the sync of the directory; the others anywhere.
  // The flags alternate, so both meet every part.
  std::mt19937 random(20261222);
  const long end = tally.runMicros + tally.runMicros / 4;
  std::uniform_int_distribution<long> anywhere(0, end);
  std::uniform_int_distribution<long> nearEnd(tally.runMicros * 17 / 20, end);
  for (int cut = 0; cut < kCuts; ++cut) {
    const int unflushed = cut % 2;
    const std::uint32_t flags = unflushed != 0 ? FS_SHUTDOWN_FLAGS_NOLOGFLUSH : FS_SHUTDOWN_FLAGS_LOGFLUSH;
    const long delay = cut % 3 == 0 ? anywhere(random) : nearEnd(random);
    ASSERT_NO_FATAL_FAILURE(freshListing(listing, how));
    const Child child = startRun(how);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    const bool shutDown = disk->cut(flags);
    const int cutError = errno;
    finish(child);  // it fails once the filesystem is gone; any status will do
    ASSERT_TRUE(shutDown) << "shutting the filesystem down: " << std::strerror(cutError);
    const int error = disk->remount();
    ASSERT_EQ(error, 0) << "remounting after a cut: " << std::strerror(error);

    const std::string where = std::string("cut after ") + std::to_string(delay) + " us, " + kFlagNames[unflushed];
    std::string loss;
    const std::string now = readFile(inRoot("DIR1"));
    if (!exists(inRoot("DIR1"))) {
      loss = where + ": no DIR1";
    } else if (now == listing) {
      ++tally.old[unflushed];
      if (inTemporaryFile(converted)) ++tally.betweenSyncs;
    } else if (now != converted) {
      loss = where + ": DIR1 holds " + std::to_string(now.size()) + " bytes, neither text";
    } else if (readFile(inRoot("DIR1.BAK")) != listing) {
      loss = where + ": DIR1 holds the new text, DIR1.BAK not the whole old one";
    } else {
      ++tally.fresh[unflushed];
    }
    if (!loss.empty()) {
      ++tally.lost[unflushed];
      if (tally.firstLoss.empty()) tally.firstLoss = loss;
    }
  }
  if (how == Run::kSyncSkipped) {
    std::printf("%s without the sync: %d cuts in runs of %ld us; ", GetParam().type, kCuts, tally.runMicros);
  } else {
    const char* const kRounds[] = {"", ", converted text linked from another directory", ", hard links refused"};
    std::printf("%s%s: %d cuts in runs of %ld us, %d of them between the syncs; ", GetParam().type,
                kRounds[static_cast<int>(how)], kCuts, tally.runMicros, tally.betweenSyncs);
  }
  for (int flag = 0; flag < 2; ++flag) {
    std::printf("%s: %d old, %d new, %d lost%s", kFlagNames[flag], tally.old[flag], tally.fresh[flag], tally.lost[flag],
                flag == 0 ? "; " : "\n");
  }
}

TEST_P(PowerLoss, ListingWholeAfterEveryCut) {
  const bool straced = straceWorks();
  for (const Run how : {Run::kInPlace, Run::kLinked, Run::kNoLinks}) {
    // Every round but the first runs under strace, if only to trace it.
    if (how != Run::kInPlace && !straced) continue;
    Tally tally;
    ASSERT_NO_FATAL_FAILURE(cutRuns(how, tally));
    EXPECT_EQ(tally.lost[0] + tally.lost[1], 0) << tally.firstLoss;
    // Cuts that all fell before or all after the replacement would prove
    // little.
    EXPECT_GT(tally.old[0] + tally.old[1], 0);
    EXPECT_GT(tally.fresh[0] + tally.fresh[1], 0);
  }
}

TEST_P(PowerLoss, CutsLoseTheListingWithoutTheSync) {
  if (!straceWorks()) GTEST_SKIP() << "strace is not usable here";
  Tally tally;
  ASSERT_NO_FATAL_FAILURE(cutRuns(Run::kSyncSkipped, tally));
  EXPECT_GT(tally.lost[0] + tally.lost[1], 0) << "no cut caught the converted text unsynced";
}

INSTANTIATE_TEST_SUITE_P(Filesystems, PowerLoss, ::testing::Values(kExt4, kXfs),
                         [](const ::testing::TestParamInfo<Filesystem>& info) { return std::string(info.param.type); });

}  // namespace
}  // namespace veskor::testing
