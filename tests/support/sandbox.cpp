#include "support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
        if (name != "." && name != "..") removeTree(path + "/" + name);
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

RunResult runInChild(const Sandbox& sandbox, const std::function<void()>& body, const std::string& input) {
  const std::string inPath = sandbox.root() + "/out/stdin";
  const std::string outPath = sandbox.root() + "/out/stdout";
  const std::string errPath = sandbox.root() + "/out/stderr";
  writeFile(inPath, input);
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(inPath.c_str(), O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
    body();
    _exit(99);  // body was meant to end the process
  }
  RunResult result;
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

RunResult runVeskor(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input) {
  return runInChild(
      sandbox,
      [&] {
        std::vector<char*> argv;
        std::string program = VESKOR_BINARY;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (std::string& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(98);
      },
      input);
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
