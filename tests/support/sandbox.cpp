// Per-test directories, child processes and file helpers.
#include "support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "listing/listing_rules.h"
#include "platform/dos.h"

namespace veskor::testing {

namespace {

void removeTree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") removeTree(std::string(path).append("/").append(name));
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

Sandbox::Sandbox() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/veskor-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  rootDir = name.data();
  workDir = rootDir + "/work";
  mkdir(workDir.c_str(), 0700);
  mkdir((rootDir + "/out").c_str(), 0700);
  char cwd[4096];
  previousDir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  if (chdir(workDir.c_str()) != 0) throw std::runtime_error("chdir failed");
  // Every test is a new run of the program.
  platform::resetRunState();
  entrySeen = 0;
}

Sandbox::~Sandbox() {
  if (chdir(previousDir.c_str()) != 0) {
    // Nothing better to do; the directory is removed all the same.
  }
  removeTree(rootDir);
}

std::vector<std::string> Sandbox::files() const {
  std::vector<std::string> names;
  if (DIR* dir = opendir(workDir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Child startInChild(const Sandbox& sandbox, const std::function<void()>& body, const std::string& input) {
  static int serial = 0;
  const std::string base = sandbox.root() + "/out/" + std::to_string(++serial);
  Child child{-1, base + ".stdout", base + ".stderr"};
  int feed[2];
  if (pipe(feed) != 0) throw std::runtime_error("pipe failed");
  // Nothing the test process has buffered may come out of the child too.
  std::fflush(nullptr);
  child.pid = fork();
  if (child.pid == 0) {
    close(feed[1]);
    const int out = open(child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(feed[0], 0);
    dup2(out, 1);
    dup2(err, 2);
    close(feed[0]);
    close(out);
    close(err);
    body();
    _exit(99);  // body was meant to end the process
  }
  close(feed[0]);
  // Small inputs fit into the pipe at once; closing it ends the input.
  if (!input.empty() && write(feed[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("input too large for the pipe");
  }
  close(feed[1]);
  return child;
}

std::string veskorBinary() { return VESKOR_BINARY; }

void execVeskor(const std::vector<std::string>& args) {
  std::vector<std::string> words = {veskorBinary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(98);
}

Child startVeskor(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input) {
  return startInChild(
      sandbox, [&] { execVeskor(args); }, input);
}

std::string outputSoFar(const Child& child) { return readFile(child.outPath); }

bool waitForOutput(const Child& child, const std::string& text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (outputSoFar(child).find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

RunResult finish(const Child& child) {
  RunResult result;
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = readFile(child.outPath);
  result.err = readFile(child.errPath);
  return result;
}

RunResult runInChild(const Sandbox& sandbox, const std::function<void()>& body, const std::string& input) {
  return finish(startInChild(sandbox, body, input));
}

RunResult runVeskor(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input) {
  return finish(startVeskor(sandbox, args, input));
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
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string dosText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace veskor::testing

namespace veskor::testing {

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string busyMessage(const std::string& name, int seconds) {
  return "\r\r\n" + name + " busy, will retry for " + std::to_string(seconds) + " seconds      <ESC> to abort...";
}

std::string sampleListing(std::size_t size) {
  std::string text = "FILES FOR THE TEST AREA\r\n";
  text.reserve(size + 200);
  char line[160];
  for (int i = 0; text.size() < size; ++i) {
    std::snprintf(line, sizeof line, "F%07d.ZIP    %5d  01-02-93  A DESCRIPTION OF FILE %d IN CAPITALS\r\n", i,
                  i % 99999, i);
    text += line;
    if (i % 2 == 0) text += "                               | AND A CONTINUATION LINE\r\n";
  }
  return text;
}

}  // namespace veskor::testing
