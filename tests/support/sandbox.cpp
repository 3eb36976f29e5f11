// Per-test directories and file helpers.
#include "support/sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "listing/listing_rules.h"
#include "platform/process.h"

namespace veskor::testing {

namespace {

namespace fs = std::filesystem;

// Removes a tree even where a test took away the rights to look into it.
void removeTree(const fs::path& path) {
  std::error_code ignored;
  const fs::file_status status = fs::symlink_status(path, ignored);
  if (!fs::exists(status)) return;
  if (fs::is_directory(status)) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const fs::directory_entry& entry : fs::directory_iterator(path, ignored)) removeTree(entry.path());
  }
  fs::remove(path, ignored);
}

// Where a sandbox is made. One that every user must enter lies where every
// user may pass on the way: in the temporary directory when it and every
// directory above it let everyone through, otherwise in /tmp, as TMPDIR
// may point into a home directory or a mktemp -d, which only their owner
// may enter.
fs::path baseFor(Sandbox::Reach reach) {
  fs::path temporary = fs::temp_directory_path();
  if (reach == Sandbox::Reach::kOwner) return temporary;
  for (fs::path dir = fs::canonical(temporary);; dir = dir.parent_path()) {
    if ((fs::status(dir).permissions() & fs::perms::others_exec) == fs::perms::none) return "/tmp";
    if (dir == dir.root_path()) return temporary;
  }
}

}  // namespace

Sandbox::Sandbox(Reach reach) : reach(reach) {
  static unsigned serial = 0;
  std::random_device random;
  const fs::path base = baseFor(reach);
  for (int tries = 0; rootDir.empty(); ++tries) {
    if (tries == 100) throw std::runtime_error("no test directory could be made");
    const fs::path root = base / ("veskor-test-" + std::to_string(random()) + "-" + std::to_string(++serial));
    std::error_code taken;
    if (fs::create_directory(root, taken)) rootDir = root.string();
  }
  workDir = (fs::path(rootDir) / "work").string();
  fs::create_directory(workDir);
  fs::create_directory(fs::path(rootDir) / "out");
  if (reach == Reach::kEveryone) {
    // Whatever the umask took away when they were made.
    constexpr fs::perms kEnterable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(rootDir, kEnterable);
    fs::permissions(workDir, kEnterable);
  }
  previousDir = fs::current_path().string();
  fs::current_path(workDir);
  // Every test is a new run of the program.
  platform::resetRunState();
  entrySeen = 0;
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  fs::current_path(previousDir, ignored);
  removeTree(rootDir);
}

std::vector<std::string> Sandbox::files() const { return namesIn(workDir); }

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.empty() ? "." : dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

bool appendFile(const std::string& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "ab");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace veskor::testing

namespace veskor::testing {

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string firstDifference(const std::string& got, const std::string& wanted) {
  std::size_t at = 0;
  while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) ++at;
  const std::size_t from = at < 60 ? 0 : at - 60;
  return "differs at byte " + std::to_string(at) + "\n got: ..." + got.substr(from, 120) + "\nwanted: ..." +
         wanted.substr(from, 120);
}

}  // namespace veskor::testing
