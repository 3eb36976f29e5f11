// crash_states: the states a crash can leave on a disk, built from a block
// log (block_log.h), each recovered by the filesystem's own tools and
// checked.
//
//   crash_states replay BASE LOG OUT
//       OUT: BASE with every write of LOG applied, for the logger's
//       self-check against the image it kept.
//   crash_states check BASE LOG [options]
//       Every crash state from the epoch of the mark "start" on, checked,
//       --jobs at a time: each image recovered (e2fsck -fy; for xfs a
//       mount that replays the log), mounted read-only, and its names read.
//       The listing (--listing, DIR1) must hold a whole --old or --new
//       text, and with a new one the backup (--backup, DIR1.BAK) an old
//       one; with --aside the listing's name may be missing while some
//       name in a --look directory holds an old text. From the epoch of
//       the --final mark on, the listing must hold a new text and the
//       backup the file given ("-": no backup); from the epoch of the
//       --line mark on, the file's text must be in the listing or the
//       backup. Every state that breaks a rule is printed with what each
//       name of the --look directories held, and its image moved to --keep
//       (the first --keep-max of them). Exit status 0 when no state broke
//       a rule, 1 when one did, 2 when the log or the base was unusable.
//
// The model. The disk has a volatile write cache. A flush makes every
// write before it durable; the writes between two flushes (an epoch) reach
// the platter in any order, so a crash in an epoch leaves any subset of
// them. An epoch of up to --subsets writes is tried in every subset; a
// larger one in every prefix and every suffix of its log order, each write
// alone and each left out, and 64 seeded random subsets. A write of more
// than one 4 KiB block may be torn: each is also tried with only its first
// block, all but its first block, its first half and its second half on
// disk, after the epoch's writes before it. Images that come out the same
// byte for byte are checked once.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crash/block_log.h"
#include "support/sandbox.h"

namespace veskor::crash {
namespace {

constexpr std::uint64_t kBlock = 4096;

// A file's bytes, and whether it was there to be read.
std::string readWhole(const std::string& path, bool* found = nullptr) {
  if (found != nullptr) *found = testing::exists(path);
  return testing::readFile(path);
}

// Runs a program to its end, its output on /dev/null: its exit status, or
// -1 when it could not be run or was killed.
int runQuietly(const std::vector<std::string>& words) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_RDWR);
    dup2(quiet, 0);
    dup2(quiet, 1);
    dup2(quiet, 2);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unmounts everything mounted at path, waiting a moment for a mount that
// is still busy, and detaching it in the end.
void unmountAll(const std::string& path) {
  for (int tries = 0; tries < 100; ++tries) {
    if (umount2(path.c_str(), 0) == 0) continue;
    if (errno != EBUSY) return;
    usleep(10000);
  }
  while (umount2(path.c_str(), MNT_DETACH) == 0) {
  }
}

// 64 bits of a block's bytes.
std::uint64_t hashBytes(const char* bytes, std::size_t size, std::uint64_t seed) {
  std::uint64_t hash = seed ^ (size * 0x9E3779B97F4A7C15ull);
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
  }
  for (; at < size; ++at) hash = (hash ^ static_cast<unsigned char>(bytes[at])) * 0x100000001B3ull;
  return hash;
}

std::uint64_t mix(std::uint64_t block, std::uint64_t hash) {
  std::uint64_t value = (block + 1) * 0xC2B2AE3D27D4EB4Full ^ hash;
  value ^= value >> 29;
  value *= 0xBF58476D1CE4E5B9ull;
  value ^= value >> 32;
  return value;
}

// What a check is told about the run.
struct Expectations {
  std::string type;                    // ext4 or xfs
  std::string listing = "DIR1";        // path in the filesystem
  std::string backup = "DIR1.BAK";     // path in the filesystem
  std::vector<std::string> looks;      // directories whose files are reported
  std::vector<std::string> oldTexts;   // whole old texts of the listing
  std::vector<std::string> newTexts;   // whole new texts
  std::optional<std::string> earlier;  // the earlier backup, named so in reports
  // From the epoch of finalFrom's mark on, the listing must hold a new
  // text and the backup finalBackup (absent when not finalBackupThere).
  std::string finalFrom;
  std::string finalBackup;
  bool finalBackupThere = true;
  // From the epoch of lineFrom's mark on, line must be in the listing or
  // the backup.
  std::string lineFrom;
  std::string line;
  // The listing's name may be missing while the old text has the backup's
  // name or a temporary one (a move aside).
  bool asideAllowed = false;
};

std::string describe(const std::string& bytes, bool there, const Expectations& want) {
  if (!there) return "missing";
  for (std::size_t i = 0; i < want.oldTexts.size(); ++i) {
    if (bytes == want.oldTexts[i]) return want.oldTexts.size() > 1 ? "old text " + std::to_string(i + 1) : "old text";
  }
  for (std::size_t i = 0; i < want.newTexts.size(); ++i) {
    if (bytes == want.newTexts[i]) return want.newTexts.size() > 1 ? "new text " + std::to_string(i + 1) : "new text";
  }
  if (want.earlier && bytes == *want.earlier) return "earlier backup";
  if (bytes.empty()) return "empty";
  if (bytes.find_first_not_of('\0') == std::string::npos) return std::to_string(bytes.size()) + " zero bytes";
  return std::to_string(bytes.size()) + " bytes, neither text";
}

bool isOneOf(const std::string& bytes, const std::vector<std::string>& texts) {
  return std::find(texts.begin(), texts.end(), bytes) != texts.end();
}

// One distinct image to check.
struct Job {
  std::string image;
  std::string what;  // which state it is
  bool finalRule;    // at or after the final mark
  bool lineRule;     // at or after the line's mark
};

enum class Held { kOld, kNew, kNeither };

class Checker {
 public:
  Checker(const Expectations& want, std::string work, std::string keep, int keepMax)
      : want(want), work(std::move(work)), keep(std::move(keep)), keepMax(keepMax) {}

  // What the state's listing held; violations printed and counted.
  Held check(const Job& job, int slot) {
    const std::string mountPoint = work + "/mnt" + std::to_string(slot);
    mkdir(mountPoint.c_str(), 0700);
    std::string recovery;
    std::vector<std::string> mountWords = {"mount", "-o", "ro,loop", "-t", want.type, job.image, mountPoint};
    if (want.type == "ext4") {
      const int fsck = runQuietly({"e2fsck", "-fy", job.image});
      if (fsck < 0 || fsck >= 4) recovery = "e2fsck -fy left errors (status " + std::to_string(fsck) + ")";
    } else {
      // The log is replayed by a mount that may write (a read-only loop
      // device refuses the replay); copies of one filesystem share its
      // UUID.
      mountWords[2] = "ro,loop,nouuid";
      if (runQuietly({"mount", "-o", "loop,nouuid", "-t", "xfs", job.image, mountPoint}) != 0) {
        recovery = "the log was not recovered";
      }
      unmountAll(mountPoint);
    }
    std::map<std::string, std::string> names;  // what each name held, described
    std::string listing;
    std::string backup;
    bool listingThere = false;
    bool backupThere = false;
    std::vector<std::string> problems;
    if (!recovery.empty()) problems.push_back(recovery);
    const bool mounted = runQuietly(mountWords) == 0;
    // Whatever mount said, nothing may stay mounted there: a mount left
    // behind would hold its image, and the next state would lie on top.
    const auto unmount = [&] { unmountAll(mountPoint); };
    if (!mounted) {
      unmount();
      problems.push_back("the filesystem does not mount");
    } else {
      listing = readWhole(mountPoint + "/" + want.listing, &listingThere);
      backup = readWhole(mountPoint + "/" + want.backup, &backupThere);
      for (const std::string& look : want.looks) {
        const std::string dir = mountPoint + "/" += look;
        for (const std::string& name : namesIn(dir)) {
          bool there = false;
          const std::string bytes = readWhole(dir + "/" += name, &there);
          names[(look == "." ? std::string() : look + "/") += name] = describe(bytes, there, want);
        }
      }
      unmount();
      judge(job, listing, listingThere, backup, backupThere, names, problems);
    }
    const Held held = listingThere && isOneOf(listing, want.newTexts)   ? Held::kNew
                      : listingThere && isOneOf(listing, want.oldTexts) ? Held::kOld
                                                                        : Held::kNeither;
    if (problems.empty()) {
      unlink(job.image.c_str());
      return held;
    }
    std::string report = "violation: " + job.what + ":";
    for (const std::string& problem : problems) report += " " + problem + ";";
    report += " held:";
    if (names.empty()) report += " nothing readable";
    for (const auto& [name, what] : names) report.append(" ").append(name).append(" ").append(what).append(",");
    std::lock_guard<std::mutex> lock(mutex);
    ++violations;
    if (kept < keepMax) {
      ++kept;
      // Made only once there is an image to keep.
      mkdir(keep.c_str(), 0755);
      const std::string keptAt = keep + "/state" + std::to_string(violations) + ".img";
      // The work directory and the keep may lie on different filesystems;
      // the copy keeps the image's holes.
      if (runQuietly({"cp", "--sparse=always", job.image, keptAt}) == 0) report += " image " + keptAt;
      unlink(job.image.c_str());
    } else {
      unlink(job.image.c_str());
    }
    if (printed < kPrintMax) std::printf("%s\n", report.c_str());
    if (++printed == kPrintMax) std::printf("(further violations counted, not printed)\n");
    std::fflush(stdout);
    return held;
  }

  int violationCount() const { return violations; }

 private:
  static constexpr int kPrintMax = 200;

  static std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* const stream = opendir(dir.c_str())) {
      while (const dirent* const entry = readdir(stream)) {
        if (entry->d_type == DT_REG) names.emplace_back(entry->d_name);
      }
      closedir(stream);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void judge(const Job& job, const std::string& listing, bool listingThere, const std::string& backup, bool backupThere,
             const std::map<std::string, std::string>& names, std::vector<std::string>& problems) const {
    const bool isNew = listingThere && isOneOf(listing, want.newTexts);
    const bool isOld = listingThere && isOneOf(listing, want.oldTexts);
    if (!listingThere && want.asideAllowed) {
      bool oldKept = false;
      for (const auto& [name, what] : names) oldKept = oldKept || what.starts_with("old text");
      if (!oldKept) problems.push_back("the listing's name is missing and no name holds the old text");
    } else if (!isNew && !isOld) {
      problems.push_back("the listing holds neither text");
    } else if (isNew && !(backupThere && isOneOf(backup, want.oldTexts))) {
      problems.push_back("the listing holds the new text but the backup not the old");
    }
    if (job.finalRule &&
        (!isNew || backupThere != want.finalBackupThere || (backupThere && backup != want.finalBackup))) {
      problems.push_back("after " + want.finalFrom + " the listing and the backup are not as the run left them");
    }
    if (job.lineRule && !(listingThere && listing.find(want.line) != std::string::npos) &&
        !(backupThere && backup.find(want.line) != std::string::npos)) {
      problems.push_back("the appended line is in neither the listing nor the backup");
    }
  }

  const Expectations& want;
  const std::string work;
  const std::string keep;
  const int keepMax;
  std::mutex mutex;
  int violations = 0;
  int kept = 0;
  int printed = 0;
};

// The disk as a crash left it up to an epoch: the durable writes applied,
// with each 4 KiB block's hash kept, so that a state's identity is known
// before its image is made.
class Disk {
 public:
  explicit Disk(std::string base) : bytes(std::move(base)) {
    hashes.resize((bytes.size() + kBlock - 1) / kBlock);
    for (std::size_t block = 0; block < hashes.size(); ++block) {
      hashes[block] = blockHash(bytes.data() + block * kBlock);
      key += mix(block, hashes[block]);
    }
  }

  void apply(const Entry& write) {
    applyTo(bytes, write);
    for (std::uint64_t block = write.offset / kBlock; block * kBlock < write.offset + write.size; ++block) {
      if (block >= hashes.size()) break;
      key -= mix(block, hashes[block]);
      hashes[block] = blockHash(bytes.data() + block * kBlock);
      key += mix(block, hashes[block]);
    }
  }

  static void applyTo(std::string& image, const Entry& write) {
    if (write.offset >= image.size()) return;
    const std::size_t size = std::min<std::uint64_t>(write.size, image.size() - write.offset);
    if (write.kind == Kind::kZero) {
      std::memset(image.data() + write.offset, 0, size);
    } else {
      std::memcpy(image.data() + write.offset, write.bytes, size);
    }
  }

  // The identity of this disk with the writes applied on top, in order.
  std::pair<std::uint64_t, std::uint64_t> keyWith(const std::vector<Entry>& writes) const {
    std::set<std::uint64_t> touched;
    for (const Entry& write : writes) {
      for (std::uint64_t block = write.offset / kBlock; block * kBlock < write.offset + write.size; ++block) {
        if (block < hashes.size()) touched.insert(block);
      }
    }
    std::uint64_t first = key;
    std::uint64_t second = 0;
    std::string scratch(kBlock, '\0');
    for (const std::uint64_t block : touched) {
      std::memcpy(scratch.data(), bytes.data() + block * kBlock, kBlock);
      const std::uint64_t start = block * kBlock;
      for (const Entry& write : writes) {
        const std::uint64_t from = std::max(start, write.offset);
        const std::uint64_t to = std::min(start + kBlock, write.offset + write.size);
        if (from >= to) continue;
        if (write.kind == Kind::kZero) {
          std::memset(scratch.data() + (from - start), 0, to - from);
        } else {
          std::memcpy(scratch.data() + (from - start), write.bytes + (from - write.offset), to - from);
        }
      }
      const std::uint64_t now = blockHash(scratch.data());
      first = first - mix(block, hashes[block]) + mix(block, now);
      second += mix(block ^ 0x5555, hashBytes(scratch.data(), kBlock, 0x1234567));
    }
    return {first, second};
  }

  // The image with the writes applied, at path; only blocks that hold
  // anything are written, the rest left as holes.
  bool write(const std::string& path, const std::vector<Entry>& writes) const {
    std::string image = bytes;
    for (const Entry& write : writes) applyTo(image, write);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool done = ftruncate(fd, static_cast<off_t>(image.size())) == 0;
    static const std::string kZeros(kBlock, '\0');
    for (std::size_t at = 0; done && at < image.size(); at += kBlock) {
      const std::size_t size = std::min<std::size_t>(kBlock, image.size() - at);
      if (std::memcmp(image.data() + at, kZeros.data(), size) == 0) continue;
      std::size_t end = at + size;
      while (end < image.size() &&
             std::memcmp(image.data() + end, kZeros.data(), std::min<std::size_t>(kBlock, image.size() - end)) != 0) {
        end += std::min<std::size_t>(kBlock, image.size() - end);
      }
      done = pwrite(fd, image.data() + at, end - at, static_cast<off_t>(at)) == static_cast<ssize_t>(end - at);
      at = end - kBlock;
    }
    return close(fd) == 0 && done;
  }

 private:
  static std::uint64_t blockHash(const char* data) { return hashBytes(data, kBlock, 0xA5A5A5A5); }

  std::string bytes;
  std::vector<std::uint64_t> hashes;
  std::uint64_t key = 0;
};

// The subsets of an epoch's n writes that are tried, as lists of indices
// in log order.
std::vector<std::vector<std::size_t>> subsetsOf(std::size_t n, std::size_t limit, std::mt19937_64& random) {
  std::vector<std::vector<std::size_t>> subsets;
  if (n <= limit) {
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << n); ++bits) {
      std::vector<std::size_t> subset;
      for (std::size_t i = 0; i < n; ++i) {
        if ((bits >> i & 1) != 0) subset.push_back(i);
      }
      subsets.push_back(subset);
    }
    return subsets;
  }
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  for (std::size_t k = 0; k <= n; ++k) {
    subsets.emplace_back(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k));                    // prefixes
    if (k > 0 && k < n) subsets.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(k), all.end());  // suffixes
  }
  for (std::size_t i = 0; i < n; ++i) {
    subsets.push_back({i});
    std::vector<std::size_t> without;
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i) without.push_back(j);
    }
    subsets.push_back(without);
  }
  for (int draw = 0; draw < 64; ++draw) {
    std::vector<std::size_t> subset;
    for (std::size_t i = 0; i < n; ++i) {
      if ((random() & 1) != 0) subset.push_back(i);
    }
    subsets.push_back(subset);
  }
  return subsets;
}

// A multi-block write torn: the four parts of it tried alone.
std::vector<Entry> tornWays(const Entry& write) {
  if (write.size <= kBlock) return {};
  const std::uint64_t half = write.size / 2 / 512 * 512;
  const auto part = [&](std::uint64_t from, std::uint64_t size) {
    return Entry{write.kind, write.offset + from, size, write.kind == Kind::kWrite ? write.bytes + from : nullptr};
  };
  return {part(0, kBlock), part(kBlock, write.size - kBlock), part(0, half), part(half, write.size - half)};
}

struct Options {
  std::string base;
  std::string log;
  std::string work;
  std::string keep;
  int keepMax = 1000000;
  int jobs = 2;
  std::size_t subsetLimit = 10;
  Expectations want;
};

int check(const Options& options) {
  const Log log(options.log);
  if (!log.error().empty()) {
    std::fprintf(stderr, "crash_states: %s\n", log.error().c_str());
    return 2;
  }
  bool found = false;
  Disk disk(readWhole(options.base, &found));
  if (!found) {
    std::fprintf(stderr, "crash_states: %s cannot be read\n", options.base.c_str());
    return 2;
  }
  const std::vector<Entry>& entries = log.entries();
  // The epochs: the writes between two flushes, each with the marks
  // within it.
  struct Epoch {
    std::vector<Entry> writes;
    std::vector<std::string> marks;
  };
  std::vector<Epoch> epochs(1);
  for (const Entry& entry : entries) {
    if (entry.kind == Kind::kFlush) {
      epochs.emplace_back();
    } else if (entry.kind == Kind::kMark) {
      epochs.back().marks.push_back(entry.text());
    } else {
      epochs.back().writes.push_back(entry);
    }
  }
  std::size_t first = epochs.size();
  for (std::size_t e = 0; e < epochs.size() && first == epochs.size(); ++e) {
    for (const std::string& mark : epochs[e].marks) {
      if (mark == "start") first = e;
    }
  }
  if (first == epochs.size()) {
    std::fprintf(stderr, "crash_states: no start mark in %s\n", options.log.c_str());
    return 2;
  }
  const Expectations& want = options.want;
  Checker checker(want, options.work, options.keep, options.keepMax);

  // Workers take the images made here, which are checked in any order.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> queue;
  bool ended = false;
  int olds = 0;
  int news = 0;
  int neither = 0;
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(options.jobs));
  for (int slot = 0; slot < options.jobs; ++slot) {
    workers.emplace_back([&, slot] {
      for (;;) {
        Job job;
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return !queue.empty() || ended; });
          if (queue.empty()) return;
          job = queue.front();
          queue.pop_front();
          changed.notify_all();
        }
        const Held held = checker.check(job, slot);
        std::lock_guard<std::mutex> lock(mutex);
        (held == Held::kOld ? olds : held == Held::kNew ? news : neither) += 1;
      }
    });
  }

  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  long states = 0;
  long images = 0;
  bool finalSeen = false;
  bool lineSeen = false;
  std::mt19937_64 random(20261231);
  std::size_t largest = 0;  // writes in the largest epoch
  int sampled = 0;          // epochs too large for every subset
  bool unwritten = false;   // an image could not be made: the check is void
  for (std::size_t e = 0; e < epochs.size() && !unwritten; ++e) {
    const Epoch& epoch = epochs[e];
    for (const std::string& mark : epoch.marks) {
      if (!want.finalFrom.empty() && mark.starts_with(want.finalFrom)) finalSeen = true;
      if (!want.lineFrom.empty() && mark.starts_with(want.lineFrom)) lineSeen = true;
    }
    if (e >= first) {
      largest = std::max(largest, epoch.writes.size());
      if (epoch.writes.size() > options.subsetLimit) ++sampled;
      std::vector<std::pair<std::vector<Entry>, std::string>> tried;
      for (const std::vector<std::size_t>& subset : subsetsOf(epoch.writes.size(), options.subsetLimit, random)) {
        std::vector<Entry> writes;
        std::string what = "epoch " + std::to_string(e - first) + ", writes {";
        for (const std::size_t i : subset) {
          writes.push_back(epoch.writes[i]);
          what += (i == subset.front() ? "" : ",") + std::to_string(i);
        }
        tried.emplace_back(writes, what + "} of " + std::to_string(epoch.writes.size()));
      }
      for (std::size_t i = 0; i < epoch.writes.size(); ++i) {
        const std::vector<Entry> torn = tornWays(epoch.writes[i]);
        for (std::size_t way = 0; way < torn.size(); ++way) {
          std::vector<Entry> writes(epoch.writes.begin(), epoch.writes.begin() + static_cast<std::ptrdiff_t>(i));
          writes.push_back(torn[way]);
          tried.emplace_back(writes, "epoch " + std::to_string(e - first) + ", writes before " + std::to_string(i) +
                                         " and write " + std::to_string(i) + " torn, way " + std::to_string(way + 1));
        }
      }
      for (const auto& [writes, what] : tried) {
        ++states;
        if (!seen.insert(disk.keyWith(writes)).second) continue;
        ++images;
        Job job{options.work + "/image" + std::to_string(images), what, finalSeen, lineSeen};
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return queue.size() < 2 * static_cast<std::size_t>(options.jobs); });
        }
        if (!disk.write(job.image, writes)) {
          std::fprintf(stderr, "crash_states: writing %s failed\n", job.image.c_str());
          unwritten = true;
          break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(job);
        changed.notify_all();
      }
    }
    for (const Entry& write : epoch.writes) disk.apply(write);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
  }
  for (std::thread& worker : workers) worker.join();
  if (unwritten) return 2;
  std::printf("states %ld images %ld old %d new %d neither %d violations %d largest epoch %zu sampled epochs %d\n",
              states, images, olds, news, neither, checker.violationCount(), largest, sampled);
  return checker.violationCount() == 0 ? 0 : 1;
}

void usage() {
  std::fprintf(stderr,
               "usage: crash_states replay BASE LOG OUT\n"
               "       crash_states check BASE LOG --type ext4|xfs --work DIR --keep DIR\n"
               "           [--keep-max N] [--jobs N] [--subsets N] [--listing PATH] [--backup PATH]\n"
               "           [--look DIR]... --old FILE... --new FILE... [--earlier FILE] [--final MARK BACKUP|-]\n"
               "           [--line MARK FILE] [--aside]\n");
}

int replay(const std::string& base, const std::string& logPath, const std::string& out) {
  const Log log(logPath);
  if (!log.error().empty()) {
    std::fprintf(stderr, "crash_states: %s\n", log.error().c_str());
    return 2;
  }
  std::string image = readWhole(base);
  for (const Entry& entry : log.entries()) {
    if (entry.kind == Kind::kWrite || entry.kind == Kind::kZero) Disk::applyTo(image, entry);
  }
  testing::writeFile(out, image);
  std::error_code failed;
  return std::filesystem::file_size(out, failed) == image.size() && !failed ? 0 : 2;
}

}  // namespace
}  // namespace veskor::crash

int main(int argc, char** argv) {
  using namespace veskor::crash;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "replay") return replay(args[1], args[2], args[3]);
  if (args.size() < 3 || args[0] != "check") {
    usage();
    return 2;
  }
  Options options;
  options.base = args[1];
  options.log = args[2];
  Expectations& want = options.want;
  bool parsed = args.size() == 3;  // every option taken, with its values
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& option = args[i];
    const std::size_t left = args.size() - i - 1;
    if (option == "--aside") {
      want.asideAllowed = true;
    } else if (option == "--final" && left >= 2) {
      want.finalFrom = args[++i];
      want.finalBackupThere = args[i + 1] != "-";
      if (want.finalBackupThere) want.finalBackup = readWhole(args[i + 1]);
      ++i;
    } else if (option == "--line" && left >= 2) {
      want.lineFrom = args[++i];
      want.line = readWhole(args[++i]);
    } else if (left < 1) {
      std::fprintf(stderr, "crash_states: %s wants a value\n", option.c_str());
      break;
    } else if (option == "--type") {
      want.type = args[++i];
    } else if (option == "--work") {
      options.work = args[++i];
    } else if (option == "--keep") {
      options.keep = args[++i];
    } else if (option == "--keep-max") {
      options.keepMax = std::atoi(args[++i].c_str());
    } else if (option == "--jobs") {
      options.jobs = std::max(1, std::atoi(args[++i].c_str()));
    } else if (option == "--subsets") {
      options.subsetLimit = static_cast<std::size_t>(std::atoi(args[++i].c_str()));
    } else if (option == "--listing") {
      want.listing = args[++i];
    } else if (option == "--backup") {
      want.backup = args[++i];
    } else if (option == "--look") {
      want.looks.push_back(args[++i]);
    } else if (option == "--old") {
      want.oldTexts.push_back(readWhole(args[++i]));
    } else if (option == "--earlier") {
      want.earlier = readWhole(args[++i]);
    } else if (option == "--new") {
      want.newTexts.push_back(readWhole(args[++i]));
    } else {
      break;
    }
    if (i + 1 == args.size()) parsed = true;
  }
  if (!parsed || (want.type != "ext4" && want.type != "xfs")) {
    usage();
    return 2;
  }
  if (want.looks.empty()) want.looks.emplace_back(".");
  return check(options);
}
