// Every state a crash can leave, for runs of the real binary on ext4 and
// xfs: the filesystem lies on a loop device in direct-I/O mode over a file
// that block_logger serves, so every write and flush it sends to the disk
// is logged; crash_states then builds every state a crash could leave from
// that log, recovers each with the filesystem's own tools, mounts it and
// checks the listing's promise there. Each recording first proves the log
// whole: replayed onto the empty filesystem it gives the disk's image byte
// for byte.
//
// The runs take every way the converted text reaches the listing's name
// (in place, linked from another directory, copied from another
// filesystem, without hard links, with neither links nor an exchange),
// plain and stepped (held after each name change while another program's
// fsync commits the names alone), with and without an earlier backup, a
// second run, a board appending under its lock, three sizes. Runs whose
// sync of the converted text, or of the directory, strace turns into a
// no-op must give violating states: the check can fail.
//
// The default round is a few runs; the whole matrix runs with
// VESKOR_CRASH_MATRIX=1 (cmake --workflow --preset crash).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/listings.h"
#include "support/model.h"
#include "support/mounts.h"
#include "support/strace.h"

namespace veskor::testing {
namespace {

struct LoggedFilesystem {
  const char* name;  // as the tables name it
  const char* type;  // as mount(2) names it
  std::vector<std::string> mkfs;
  const char* options;  // mount(2) data, or empty
};

// ext4 without its rename heuristic (which writes a renamed file's data at
// the next commit, and hides a missing sync), and once with the defaults.
const LoggedFilesystem kExt4 = {"ext4", "ext4", {"mkfs.ext4", "-q", "-F", "-b", "4096"}, "noauto_da_alloc"};
const LoggedFilesystem kExt4Defaults = {"ext4 defaults", "ext4", {"mkfs.ext4", "-q", "-F", "-b", "4096"}, ""};
// mkfs.xfs makes a filesystem under 300 MiB only for the filesystem's own
// test suite, whose variables it looks for (crashImage sets them).
const LoggedFilesystem kXfs = {"xfs", "xfs", {"mkfs.xfs", "-q", "-f"}, ""};

// How the converted text reaches the listing's name.
enum class Path {
  kInPlace,    // run from the listing's directory
  kLinked,     // from another directory of the filesystem: the open file linked there
  kCopied,     // from another filesystem: a copy made beside the listing
  kNoLinks,    // every hard link refused: the names exchanged
  kMoveAside,  // links and the exchange refused: the listing moved aside
};

// A sync that strace makes succeed without syncing.
enum class Broken { kNone, kTempSync, kDirSync };

struct Case {
  const char* name;
  const LoggedFilesystem* filesystem;
  Path path;
  std::size_t size;  // of the listing; 0: the sample listing
  bool earlierBackup = true;
  bool secondRun = false;  // the recorded run is the second on the listing
  bool stepped = false;    // held after each name change, the names committed alone
  bool board = false;      // a board appends under its lock during the run
  Broken broken = Broken::kNone;
};

void PrintTo(const Case& run, std::ostream* out) { *out << run.name; }

constexpr std::size_t kSeveralBlocks = 40000;
// Past the size at which the writes start background syncs.
constexpr std::size_t kPastBackgroundSync = 17u << 20;

bool syncFilesystem(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  const bool done = fd >= 0 && syncfs(fd) == 0;
  if (fd >= 0) close(fd);
  return done;
}

// What crash_states found.
struct Tally {
  long states = -1;
  long images = 0;
  long old = 0;
  long fresh = 0;
  long neither = 0;  // the listing's name missing (a move aside) or neither text
  long violations = 0;
  std::string epochs;  // the largest epoch's writes, and how many were sampled
  std::string report;  // its output, violations and all
  std::string keptIn;  // where the images of states that broke a rule are kept
};

// The filesystem on a logged disk, mounted, and everything undone in the
// right order whatever the test asserts: the mount, the loop device, the
// logger's FUSE mount, then the logger itself.
class LoggedDisk {
 public:
  LoggedDisk(const Sandbox& sandbox, std::string dir) : sandbox(sandbox), dir(std::move(dir)) {}
  ~LoggedDisk() { stop(); }
  LoggedDisk(const LoggedDisk&) = delete;
  LoggedDisk& operator=(const LoggedDisk&) = delete;

  // Empty, or why the disk could not be had: the logger serving image
  // with its log at log, a loop device over it, the filesystem mounted.
  std::string start(const std::string& image, const std::string& log, const LoggedFilesystem& kind) {
    fuse = dir + "/fuse";
    mkdir(fuse.c_str(), 0700);
    logger = startInChild(sandbox, [&] { execProgram({CRASH_BLOCK_LOGGER, image, log, fuse}, 97); });
    if (!waitUntil([&] { return exists(fuse + "/disk"); }, 10000)) return "block_logger did not start";
    const RunResult attached =
        runTool(sandbox, {findTool("losetup"), "--direct-io=on", "--find", "--show", fuse + "/disk"});
    if (attached.status != 0) return "losetup: " + attached.err;
    device = attached.out.substr(0, attached.out.find('\n'));
    // Without direct I/O the loop device's writes would go through the
    // page cache of the served file, merged and reordered.
    const std::string dio = readFile("/sys/block/" + device.substr(device.rfind('/') + 1) + "/loop/dio");
    if (dio.substr(0, 1) != "1") return "the loop device is not in direct-I/O mode";
    filesystem.emplace(device, dir + "/fs", kind.type, 0, kind.options);
    if (filesystem->error() != 0) return std::string("mounting: ") + std::strerror(filesystem->error());
    return "";
  }

  // A mark of the test's own in the log, after everything the disk has
  // been sent so far.
  void mark(const std::string& text) const { writeFile(fuse + "/marks", text + "\n"); }
  std::string root() const { return dir + "/fs"; }
  std::string marks() const { return fuse + "/marks"; }

  // Unmounts everything and waits for the logger, whose log is whole
  // then: true when every step succeeded.
  bool stop() {
    bool clean = true;
    if (filesystem) clean = filesystem->error() == 0 && umount2(root().c_str(), 0) == 0;
    filesystem.reset();
    if (!device.empty()) clean = runTool(sandbox, {findTool("losetup"), "--detach", device}).status == 0 && clean;
    device.clear();
    if (logger.pid > 0) {
      if (umount2(fuse.c_str(), 0) != 0) umount2(fuse.c_str(), MNT_DETACH);
      clean = finish(logger).status == 0 && clean;
      logger.pid = -1;
    }
    return clean;
  }

 private:
  const Sandbox& sandbox;
  std::string dir;
  std::string fuse;
  Child logger;
  std::string device;
  std::optional<ScopedMount> filesystem;
};

// A child that, until stopped, writes and fsyncs a file of its own on the
// filesystem every few milliseconds: each fsync commits the names a held
// run has changed, without the run's data.
class Committer {
 public:
  Committer(const Sandbox& sandbox, const std::string& file) {
    child = startInChild(sandbox, [file] {
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (long round = 0; fd >= 0; ++round) {
        const std::string line = std::to_string(round) + "\n";
        if (write(fd, line.data(), line.size()) < 0 || fsync(fd) != 0) break;
        usleep(5000);
      }
      _exit(1);
    });
  }
  ~Committer() {
    kill(child.pid, SIGKILL);
    finish(child);
  }
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

 private:
  Child child;
};

class CrashStates : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    if (suite.starts_with("Matrix/") && std::getenv("VESKOR_CRASH_MATRIX") == nullptr) {
      GTEST_SKIP() << "the whole matrix runs with VESKOR_CRASH_MATRIX=1";
    }
    if (geteuid() != 0) GTEST_SKIP() << "mounting a filesystem needs root";
    if (!exists("/dev/fuse")) GTEST_SKIP() << "no FUSE here";
    if (!exists("/dev/loop-control") || findTool("losetup").empty()) GTEST_SKIP() << "no loop devices here";
    const Case& run = GetParam();
    const std::string type = run.filesystem->type;
    // ext4's states are recovered by e2fsck, xfs's by a mount.
    for (const std::string& tool : {run.filesystem->mkfs[0], type == "ext4" ? std::string("e2fsck") : "mount"}) {
      if (findTool(tool).empty()) GTEST_SKIP() << "no " << tool << " here";
    }
    const bool straced = run.path != Path::kInPlace || run.stepped || run.broken != Broken::kNone;
    if (straced && !straceWorks()) GTEST_SKIP() << "strace is not usable here";
    // Everything of the test's lies on a tmpfs of its own: the images,
    // the log, the states.
    work = sandbox.root() + "/t";
    scratch.emplace("tmpfs", work, "tmpfs", 0, "size=3g");
    ASSERT_EQ(scratch->error(), 0) << std::strerror(scratch->error());
  }

  // Records the case's run and checks every crash state it can leave.
  void recordAndCheck(Tally& tally);

 private:
  std::string inFs(const std::string& name) const { return disk->root() + "/" + name; }
  std::string listingArg() const { return GetParam().path == Path::kLinked ? "../DIR1" : inListingArg(); }
  std::string inListingArg() const { return GetParam().path == Path::kCopied ? disk->root() + "/DIR1" : "DIR1"; }
  std::string currentDir() const {
    const Path path = GetParam().path;
    return path == Path::kLinked ? inFs("work") : path == Path::kCopied ? work + "/here" : disk->root();
  }
  void lay(const std::string& listing);
  // strace's options for the case; with trace, the calls that matter
  // written there.
  std::vector<std::string> straceOptions(const std::string& trace) const;
  RunResult runVeskor(const std::string& trace = "", bool plain = false);
  void findTargets();
  Tally enumerate(const std::string& base, const std::string& log, const std::vector<std::string>& texts);

  Sandbox sandbox;
  std::string work;
  std::optional<ScopedMount> scratch;
  std::unique_ptr<LoggedDisk> disk;
  std::string refusedExchange;  // renameat2's when= that makes the exchange fail, move aside
  std::string skippedSyncs;     // fsync's when= that a broken case skips
};

// Only the listing (and an earlier backup) on the filesystem, synced.
void CrashStates::lay(const std::string& listing) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(disk->root())) {
    if (entry.path().filename() != "lost+found") std::filesystem::remove_all(entry.path(), ignored);
  }
  std::filesystem::remove_all(work + "/here", ignored);
  writeFile(inFs("DIR1"), listing);
  if (GetParam().earlierBackup) writeFile(inFs("DIR1.BAK"), kEarlierBackup);
  mkdir(currentDir().c_str(), 0755);
  if (GetParam().secondRun) {
    ASSERT_EQ(runVeskor("", true).status, 0);
  }
  ASSERT_TRUE(syncFilesystem(disk->root())) << std::strerror(errno);
}

std::vector<std::string> CrashStates::straceOptions(const std::string& trace) const {
  const Case& run = GetParam();
  // strace tampers only with calls it traces. glibc's renameat2 without
  // flags is the renameat call.
  const bool asideStepped = run.stepped && run.path == Path::kMoveAside;
  std::string traced = "trace=linkat,renameat,renameat2,fsync,fdatasync";
  if (asideStepped) traced += ",statx";
  std::vector<std::string> options = {"--seccomp-bpf", "-qq", "-y", "-o", trace.empty() ? "/dev/null" : trace, "-e",
                                      traced};
  if (run.path == Path::kNoLinks || run.path == Path::kMoveAside) {
    options.insert(options.end(), {"-e", "inject=linkat:error=EPERM"});
  }
  if (run.path == Path::kMoveAside && !refusedExchange.empty()) {
    options.insert(options.end(), {"-e", "inject=renameat2:error=EINVAL:when=" + refusedExchange});
  }
  if (asideStepped) {
    // strace takes one injection a call: renameat2's is the refused
    // exchange. The looks at the listing under its fresh name and at the
    // converted text (statx), right after the move aside, hold the run
    // there instead (every look a little, as there are many), and the
    // move over the earlier backup (renameat) as long as any step.
    options.insert(options.end(), {"-e", "inject=statx:delay_exit=10000", "-e", "inject=renameat:delay_exit=100000"});
  } else if (run.stepped) {
    // A moment after each name change for the committer's fsync.
    options.insert(options.end(), {"-e", "inject=renameat,renameat2:delay_exit=100000"});
    if (run.path != Path::kNoLinks) options.insert(options.end(), {"-e", "inject=linkat:delay_exit=100000"});
  }
  if (run.broken != Broken::kNone && !skippedSyncs.empty()) {
    options.insert(options.end(), {"-e", "inject=fsync:retval=0:when=" + skippedSyncs});
    if (run.broken == Broken::kTempSync) options.insert(options.end(), {"-e", "inject=fdatasync:retval=0"});
  }
  return options;
}

// veskor on the listing from the case's current directory, its echo
// thrown away; plain, without strace whatever the case.
RunResult CrashStates::runVeskor(const std::string& trace, bool plain) {
  const std::string dir = currentDir();
  const std::string listing = listingArg();
  const std::vector<std::string> words = plain || (GetParam().path == Path::kInPlace && !GetParam().stepped &&
                                                   GetParam().broken == Broken::kNone && trace.empty())
                                             ? std::vector<std::string>{veskorBinary(), listing}
                                             : underStrace(straceOptions(trace), {listing});
  return runInChild(sandbox, [&] {
    const int quiet = open("/dev/null", O_WRONLY);
    if (chdir(dir.c_str()) != 0 || quiet < 0 || dup2(quiet, 1) != 1) _exit(97);
    execProgram(words, 97);
  });
}

// The main thread's lines of a trace, without the process number that
// strace -f -o writes before each call: the thread that makes the last
// call, the sync of the directory. The writes' own threads come and go.
std::vector<std::string> mainLines(const std::string& trace) {
  std::vector<std::pair<std::string, std::string>> calls;  // process, call
  std::stringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    const std::size_t call = line.find_first_not_of(' ', space);
    if (space != std::string::npos && call != std::string::npos)
      calls.emplace_back(line.substr(0, space), line.substr(call));
  }
  std::vector<std::string> lines;
  for (const auto& [pid, call] : calls) {
    if (pid == calls.back().first) lines.push_back(call);
  }
  return lines;
}

// Which calls the case's strace must aim at, found in traced runs: the
// exchange to refuse for a move aside, the syncs a broken case skips. The
// path is checked too, so that a case is worth its states.
void CrashStates::findTargets() {
  const Case& run = GetParam();
  const std::string trace = sandbox.root() + "/TRACE";
  ASSERT_EQ(runVeskor(trace).status, 0);
  std::vector<std::string> calls = mainLines(readFile(trace));
  if (run.path == Path::kMoveAside) {
    int renames = 0;
    for (const std::string& call : calls) {
      if (!call.starts_with("renameat2(")) continue;
      ++renames;
      if (call.find("RENAME_EXCHANGE") != std::string::npos) {
        refusedExchange = std::to_string(renames);
        break;
      }
    }
    ASSERT_FALSE(refusedExchange.empty()) << "no exchange to refuse:\n" << readFile(trace);
  }
  if (run.broken != Broken::kNone) {
    std::vector<int> files;
    int directory = 0;
    int syncs = 0;
    for (const std::string& call : calls) {
      if (!call.starts_with("fsync(")) continue;
      ++syncs;
      const std::size_t from = call.find('<');
      const std::string path = call.substr(from + 1, call.find('>') - from - 1);
      if (std::filesystem::is_directory(path)) {
        directory = syncs;
      } else {
        files.push_back(syncs);
      }
    }
    ASSERT_FALSE(files.empty()) << readFile(trace);
    ASSERT_NE(directory, 0) << readFile(trace);
    skippedSyncs = run.broken == Broken::kDirSync ? std::to_string(directory)
                                                  : std::to_string(files.front()) + ".." + std::to_string(files.back());
  }
}

Tally CrashStates::enumerate(const std::string& base, const std::string& log, const std::vector<std::string>& args) {
  Tally tally;
  std::vector<std::string> words = {CRASH_STATES, "check", base, log};
  words.insert(words.end(), args.begin(), args.end());
  const RunResult checked = runTool(sandbox, words);
  tally.report = checked.out + checked.err;
  std::smatch found;
  const std::regex summary(R"(states (\d+) images (\d+) old (\d+) new (\d+) neither (\d+) violations (\d+))");
  std::smatch sizes;
  if (std::regex_search(checked.out, sizes, std::regex(R"(largest epoch (\d+) sampled epochs (\d+))"))) {
    tally.epochs = "largest epoch " + sizes[1].str() + " writes, " + sizes[2].str() + " sampled";
  }
  if (std::regex_search(checked.out, found, summary)) {
    tally.states = std::stol(found[1]);
    tally.images = std::stol(found[2]);
    tally.old = std::stol(found[3]);
    tally.fresh = std::stol(found[4]);
    tally.neither = std::stol(found[5]);
    tally.violations = std::stol(found[6]);
  }
  return tally;
}

void CrashStates::recordAndCheck(Tally& tally) {
  const Case& run = GetParam();
  const LoggedFilesystem& kind = *run.filesystem;
  const auto started = std::chrono::steady_clock::now();
  const std::string listing = run.size == 0 ? readFile(fixturePath("examples/DIR1")) : sampleListing(run.size);
  // The old and the new text, from a run on a copy apart.
  const std::string apart = work + "/apart";
  mkdir(apart.c_str(), 0755);
  writeFile(apart + "/DIR1", listing);
  const RunResult converted = runInChild(sandbox, [&] {
    if (chdir(apart.c_str()) != 0) _exit(97);
    execVeskor({"DIR1"});
  });
  ASSERT_EQ(converted.status, 0) << converted.err;
  const std::string newText = readFile(apart + "/DIR1");
  const std::string oldText = run.secondRun ? newText : listing;

  // The empty filesystem, and the disk the run's writes go to.
  const std::size_t mib = run.size >= kPastBackgroundSync ? 192 : 64;
  const std::string base = work + "/base.img";
  const std::string image = work + "/disk.img";
  writeFile(base, "");
  ASSERT_EQ(truncate(base.c_str(), static_cast<off_t>(mib) << 20), 0);
  std::vector<std::string> mkfs = kind.mkfs;
  mkfs.push_back(base);
  const RunResult made = runInChild(sandbox, [&] {
    setenv("TEST_DIR", "1", 1);
    setenv("TEST_DEV", "1", 1);
    setenv("QA_CHECK_FS", "1", 1);
    execProgram(mkfs, 97);
  });
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(runTool(sandbox, {"cp", "--sparse=always", base, image}).status, 0);
  const std::string log = work + "/log";
  disk = std::make_unique<LoggedDisk>(sandbox, work);
  const std::string refused = disk->start(image, log, kind);
  if (!refused.empty()) GTEST_SKIP() << refused;

  if (run.path != Path::kInPlace || run.broken != Broken::kNone) {
    ASSERT_NO_FATAL_FAILURE(lay(listing));
    ASSERT_NO_FATAL_FAILURE(findTargets());
    // The traced run took the case's way.
    const std::string trace = sandbox.root() + "/TRACE";
    ASSERT_NO_FATAL_FAILURE(lay(listing));
    ASSERT_EQ(runVeskor(trace).status, 0);
    // A second run changes no name, whatever the way.
    const std::string calls = run.secondRun ? "" : readFile(trace);
    if (run.path == Path::kLinked && !run.secondRun) {
      EXPECT_NE(calls.find("/proc/self/fd/"), std::string::npos) << calls;
    }
    if (!run.secondRun && run.path == Path::kNoLinks) {
      EXPECT_NE(calls.find("RENAME_EXCHANGE) = 0"), std::string::npos) << calls;
    }
    if (!run.secondRun && run.path == Path::kMoveAside) {
      EXPECT_EQ(calls.find("RENAME_EXCHANGE) = 0"), std::string::npos) << calls;
      EXPECT_NE(calls.find("RENAME_NOREPLACE) = 0"), std::string::npos) << calls;
    }
    if (!run.secondRun && run.path == Path::kCopied) {
      // The copy beside the listing, synced there; no link of the open file.
      const std::vector<std::string> lines = mainLines(calls);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& call) {
        return call.starts_with("fsync(") && call.find("<" + inFs("TMP")) != std::string::npos;
      })) << calls;
      EXPECT_EQ(calls.find("/proc/self/fd/"), std::string::npos) << calls;
    }
  }

  // The recorded run.
  ASSERT_NO_FATAL_FAILURE(lay(listing));
  disk->mark("start");
  std::optional<Committer> committer;
  if (run.stepped) committer.emplace(sandbox, inFs("other"));
  const std::string line = dosText(modelRun(kAppended).converted);
  Child board;
  if (run.board) {
    // The board takes its lock as veskor honours it (flock), appends, syncs
    // the listing, and only then notes that the line is on disk.
    const std::string command = "flock " + inFs("DIR1") + " sh -c 'printf \"%s\" \"$0\" >> " + inFs("DIR1") +
                                " && sync " + inFs("DIR1") + "' '" + line + "' && echo appended > " + disk->marks();
    board = startInChild(sandbox, [&] { execProgram({"sh", "-c", "sleep 0.05; " + command}, 97); });
  }
  const RunResult result = runVeskor();
  disk->mark("exit " + std::to_string(result.status));
  if (run.board) {
    ASSERT_EQ(finish(board).status, 0);
  }
  committer.reset();
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(syncFilesystem(disk->root()));
  disk->mark("synced");
  const std::string finalBackup = readFile(inFs("DIR1.BAK"));
  ASSERT_TRUE(disk->stop()) << "the logged disk did not come apart cleanly";

  // The log is whole: replayed onto the empty filesystem it gives the disk.
  const std::string replayed = work + "/replayed.img";
  ASSERT_EQ(runTool(sandbox, {CRASH_STATES, "replay", base, log, replayed}).status, 0);
  ASSERT_EQ(runTool(sandbox, {"cmp", "-s", replayed, image}).status, 0) << "the log does not replay to the disk";
  unlink(replayed.c_str());
  unlink(image.c_str());

  // What every state is checked against.
  // The images of states that break a rule outlive the test, in the
  // temporary directory, where the report names them; those of the broken
  // runs, which must have such states, are not kept.
  const std::string keep = (std::filesystem::temp_directory_path() /
                            ("veskor-crash-" + std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr))))
                               .string();
  std::vector<std::string> args = {"--type", kind.type, "--work", work, "--keep", keep, "--look", "."};
  if (run.path == Path::kLinked) args.insert(args.end(), {"--look", "work"});
  const auto text = [&](const std::string& name, const std::string& bytes) {
    writeFile(work + "/" + name, bytes);
    return work + "/" + name;
  };
  args.insert(args.end(), {"--old", text("old", oldText), "--new", text("new", newText)});
  // A second run's backup is the first run's: the original listing.
  if (run.secondRun) args.insert(args.end(), {"--old", text("original", listing)});
  if (run.board) {
    args.insert(args.end(), {"--old", text("old+line", oldText + line), "--new", text("new+line", newText + line),
                             "--line", "appended", text("line", line)});
  }
  args.insert(args.end(), {"--final", run.secondRun ? "start" : "exit 0", text("final", finalBackup)});
  if (run.earlierBackup && !run.secondRun) args.insert(args.end(), {"--earlier", text("earlier", kEarlierBackup)});
  if (run.path == Path::kMoveAside) args.emplace_back("--aside");
  // States are checked side by side, one per processor up to four, or as
  // many as VESKOR_CRASH_JOBS says.
  const char* jobs = std::getenv("VESKOR_CRASH_JOBS");
  cpu_set_t usable;
  const int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  const int processors = std::max(1, std::min(4, cpus));
  args.insert(args.end(),
              {"--jobs", jobs != nullptr && *jobs != '\0' ? std::string(jobs) : std::to_string(processors)});
  args.insert(args.end(), {"--keep-max", run.broken != Broken::kNone ? "0" : "20"});
  tally = enumerate(base, log, args);
  tally.keptIn = keep;
  ASSERT_GE(tally.states, 0) << tally.report;
  const long seconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  std::printf("crash states: %s: %ld states, %ld images, %ld old, %ld new, %ld neither, %ld violations; %s (%ld s)\n",
              run.name, tally.states, tally.images, tally.old, tally.fresh, tally.neither, tally.violations,
              tally.epochs.c_str(), seconds);
}

TEST_P(CrashStates, EveryStateKeepsTheListing) {
  const Case& run = GetParam();
  Tally tally;
  ASSERT_NO_FATAL_FAILURE(recordAndCheck(tally));
  if (IsSkipped()) return;
  if (run.broken != Broken::kNone) {
    // What such states look like: the first few, as crash_states printed
    // them.
    std::stringstream report(tally.report);
    int shown = 0;
    for (std::string line; shown < 3 && std::getline(report, line);) {
      if (line.starts_with("violation: ")) std::printf("  %s\n", line.c_str()), ++shown;
    }
    EXPECT_GT(tally.violations, 0) << "no state caught the skipped sync\n" << tally.report;
    return;
  }
  EXPECT_EQ(tally.violations, 0) << tally.report << "the first images of those states are kept in " << tally.keptIn;
  // A round whose states all fell on one side of the replacement would
  // prove little; a second run has only the one text.
  EXPECT_GT(tally.fresh, 0) << tally.report;
  if (!run.secondRun) {
    EXPECT_GT(tally.old, 0) << tally.report;
  }
}

// The default round: each filesystem once, the exchange without links
// stepped, and both broken syncs.
const Case kRound[] = {
    {"ext4 in place", &kExt4, Path::kInPlace, 0},
    {"xfs in place", &kXfs, Path::kInPlace, 0},
    {"ext4 no links stepped", &kExt4, Path::kNoLinks, kSeveralBlocks, true, false, true},
    {"ext4 temporary file's sync skipped", &kExt4, Path::kInPlace, kSeveralBlocks, true, false, false, false,
     Broken::kTempSync},
    {"ext4 directory's sync skipped", &kExt4, Path::kInPlace, 0, true, false, false, false, Broken::kDirSync},
};

// The rest of the matrix: every path on both filesystems, plain and
// stepped, the sizes, no earlier backup, ext4's defaults, second runs, the
// board, and the broken syncs on each way the text arrives.
const Case kRestOfMatrix[] = {
    {"xfs linked", &kXfs, Path::kLinked, 0},
    {"ext4 linked", &kExt4, Path::kLinked, 0},
    {"ext4 copied", &kExt4, Path::kCopied, 0},
    {"xfs copied", &kXfs, Path::kCopied, 0},
    {"ext4 no links", &kExt4, Path::kNoLinks, 0},
    {"xfs no links", &kXfs, Path::kNoLinks, 0},
    {"ext4 move aside", &kExt4, Path::kMoveAside, 0},
    {"xfs move aside", &kXfs, Path::kMoveAside, 0},
    {"ext4 move aside stepped", &kExt4, Path::kMoveAside, kSeveralBlocks, true, false, true},
    {"xfs move aside stepped", &kXfs, Path::kMoveAside, kSeveralBlocks, true, false, true},
    {"ext4 in place stepped", &kExt4, Path::kInPlace, kSeveralBlocks, true, false, true},
    {"xfs in place stepped", &kXfs, Path::kInPlace, kSeveralBlocks, true, false, true},
    {"ext4 linked stepped", &kExt4, Path::kLinked, kSeveralBlocks, true, false, true},
    {"xfs linked stepped", &kXfs, Path::kLinked, kSeveralBlocks, true, false, true},
    {"ext4 copied stepped", &kExt4, Path::kCopied, kSeveralBlocks, true, false, true},
    {"xfs copied stepped", &kXfs, Path::kCopied, kSeveralBlocks, true, false, true},
    {"xfs no links stepped", &kXfs, Path::kNoLinks, kSeveralBlocks, true, false, true},
    {"ext4 in place, several blocks", &kExt4, Path::kInPlace, kSeveralBlocks},
    {"xfs in place, several blocks", &kXfs, Path::kInPlace, kSeveralBlocks},
    {"ext4 in place, past the background sync", &kExt4, Path::kInPlace, kPastBackgroundSync},
    {"xfs in place, past the background sync", &kXfs, Path::kInPlace, kPastBackgroundSync},
    {"ext4 linked, past the background sync", &kExt4, Path::kLinked, kPastBackgroundSync},
    {"xfs no links, past the background sync", &kXfs, Path::kNoLinks, kPastBackgroundSync},
    {"ext4 in place, no earlier backup", &kExt4, Path::kInPlace, 0, false},
    {"xfs in place, no earlier backup", &kXfs, Path::kInPlace, 0, false},
    {"ext4 no links, no earlier backup", &kExt4, Path::kNoLinks, 0, false},
    {"xfs no links, no earlier backup stepped", &kXfs, Path::kNoLinks, kSeveralBlocks, false, false, true},
    {"ext4 move aside, no earlier backup", &kExt4, Path::kMoveAside, 0, false},
    {"ext4 defaults in place", &kExt4Defaults, Path::kInPlace, 0},
    {"ext4 defaults in place stepped", &kExt4Defaults, Path::kInPlace, kSeveralBlocks, true, false, true},
    {"ext4 second run", &kExt4, Path::kInPlace, 0, true, true},
    {"xfs second run", &kXfs, Path::kInPlace, 0, true, true},
    {"ext4 second run, linked", &kExt4, Path::kLinked, 0, true, true},
    {"ext4 board", &kExt4, Path::kInPlace, 0, true, false, false, true},
    {"xfs board stepped", &kXfs, Path::kInPlace, kSeveralBlocks, true, false, true, true},
    {"xfs temporary file's sync skipped", &kXfs, Path::kInPlace, kSeveralBlocks, true, false, false, false,
     Broken::kTempSync},
    {"ext4 copied, temporary file's sync skipped", &kExt4, Path::kCopied, kSeveralBlocks, true, false, false, false,
     Broken::kTempSync},
    {"xfs no links, temporary file's sync skipped", &kXfs, Path::kNoLinks, kSeveralBlocks, true, false, false, false,
     Broken::kTempSync},
    {"ext4 past the background sync, temporary file's sync skipped", &kExt4, Path::kInPlace, kPastBackgroundSync, true,
     false, false, false, Broken::kTempSync},
    {"xfs directory's sync skipped", &kXfs, Path::kInPlace, 0, true, false, false, false, Broken::kDirSync},
    {"ext4 linked, directory's sync skipped", &kExt4, Path::kLinked, 0, true, false, false, false, Broken::kDirSync},
    {"xfs no links, directory's sync skipped", &kXfs, Path::kNoLinks, 0, true, false, false, false, Broken::kDirSync},
    {"ext4 copied, directory's sync skipped", &kExt4, Path::kCopied, kSeveralBlocks, true, false, false, false,
     Broken::kDirSync},
};

std::vector<Case> wholeMatrix() {
  std::vector<Case> all(std::begin(kRound), std::end(kRound));
  all.insert(all.end(), std::begin(kRestOfMatrix), std::end(kRestOfMatrix));
  return all;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) != 0) name += *c;
    if (*c == ' ') name += '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Round, CrashStates, ::testing::ValuesIn(kRound), caseName);
INSTANTIATE_TEST_SUITE_P(Matrix, CrashStates, ::testing::ValuesIn(wholeMatrix()), caseName);

}  // namespace
}  // namespace veskor::testing
