// Child processes for the tests: fork, captured output, the built binary,
// and children that run as another user with a copy of it they can reach.
#include "support/child.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "driver/conversion.h"

namespace veskor::testing {

namespace {

namespace fs = std::filesystem;

// The binary the tests run: the build tree's, or another build's that
// VESKOR_TEST_BINARY names, to see what the tests make of it.
std::string builtBinary() {
  const char* other = std::getenv("VESKOR_TEST_BINARY");
  return other != nullptr && other[0] != '\0' ? other : VESKOR_BINARY;
}

// The binary that veskorBinary() names: builtBinary(), until a child of
// startAs names the copy.
std::string& binaryInUse() {
  static std::string path = builtBinary();
  return path;
}

// A copy of the built binary in the sandbox's root, made once a sandbox:
// the build tree may lie where only its owner may pass (a home directory, a
// mktemp -d), the sandbox not.
std::string copyForEveryone(const Sandbox& sandbox) {
  const fs::path dir = fs::path(sandbox.root()) / "bin";
  const fs::path copy = dir / "veskor";
  if (!fs::exists(copy)) {
    constexpr fs::perms kRunnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec;
    fs::create_directory(dir);
    fs::permissions(dir, kRunnable);
    fs::copy_file(builtBinary(), copy);
    fs::permissions(copy, kRunnable);
  }
  return copy.string();
}

// The supplementary groups, the group, and the user last: the first two
// need root's rights, which setuid gives up. A step that fails ends the
// child.
void become(const Account& account) {
  if (setgroups(account.groups.size(), account.groups.data()) != 0 || setgid(account.gid) != 0 ||
      setuid(account.uid) != 0) {
    _exit(kNotSwitched);
  }
}

}  // namespace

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

std::string veskorBinary() { return binaryInUse(); }

std::string fixturePath(const std::string& name) { return std::string(VESKOR_SOURCE_DIR) + "/" + name; }

void execProgram(std::vector<std::string> words, int failureStatus) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(failureStatus);
}

void execVeskor(const std::vector<std::string>& args) {
  std::vector<std::string> words = {veskorBinary()};
  words.insert(words.end(), args.begin(), args.end());
  execProgram(words, 98);
}

int runVeskorQuietly(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execVeskor(args);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool commandWorks(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string commandOutput(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char chunk[512];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
  const int ended = pclose(pipe);
  if (status != nullptr) *status = ended;
  return out;
}

Child startVeskor(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input) {
  return startInChild(
      sandbox, [&] { execVeskor(args); }, input);
}

std::string outputSoFar(const Child& child) { return readFile(child.outPath); }

bool waitForOutput(const Child& child, const std::string& text, int timeoutMs) {
  return waitUntil([&] { return outputSoFar(child).find(text) != std::string::npos; }, timeoutMs);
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

Account nobody(std::vector<gid_t> groups) { return {kNobody, kNobody, std::move(groups)}; }

Child startAs(const Account& account, const Sandbox& sandbox, const std::function<void()>& body,
              const std::string& input) {
  // In a sandbox only its owner may enter, the child would fail on its
  // first path, far from the cause.
  if (!sandbox.everyoneMayEnter()) throw std::logic_error("a child of another user's needs Sandbox::Reach::kEveryone");
  const std::string copy = copyForEveryone(sandbox);
  return startInChild(
      sandbox,
      [&] {
        become(account);
        binaryInUse() = copy;
        body();
      },
      input);
}

RunResult runAs(const Account& account, const Sandbox& sandbox, const std::function<void()>& body,
                const std::string& input) {
  return finish(startAs(account, sandbox, body, input));
}

RunResult runConversionInChild(const Sandbox& sandbox, const std::string& listing,
                               const std::function<void(FakeSystem&)>& script, ExitReport* report) {
  // Emptied first, so that a report of an earlier run in the sandbox is
  // never taken for this run's.
  const std::string reportPath = sandbox.root() + "/out/fake";
  if (report != nullptr) writeFile(reportPath, "");
  RunResult result = runInChild(sandbox, [&] {
    FakeSystem fake;
    // One run opens the listing and makes its temporary file once each,
    // and never looks either up by its name again to read or write it.
    fake.eachNameOpenedOnce = true;
    if (script) script(fake);
    if (report != nullptr) fake.exitReport = reportPath;
    char program[] = "veskor";
    std::string name = listing;
    char* argv[] = {program, name.data(), nullptr};
    runConversion(2, argv);
  });
  if (report != nullptr) *report = readExitReport(reportPath);
  return result;
}

RunResult runVeskor(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input) {
  return finish(startVeskor(sandbox, args, input));
}

}  // namespace veskor::testing
