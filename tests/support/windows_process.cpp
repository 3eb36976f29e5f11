// Windows programs for the tests, through CreateProcess.
#include "support/windows_process.h"

#include <windows.h>

#include <stdexcept>

namespace veskor::testing {

namespace {

// A program receives a handle only if the handle is marked inheritable, hence the TRUE here, and
// CreateProcessA is told to pass such handles on. A failed open throws, so callers use the result
// unchecked.
HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  // Shared, so that the test can read the output while the program runs.
  HANDLE handle = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  return handle;
}

// The quotes keep a word with spaces as one argument and let an empty one arrive instead of
// vanishing.
std::string quoted(const std::string& word) {
  std::string text(1, '"');
  text += word;
  text += '"';
  return text;
}

}  // namespace

std::string besideTests(const std::string& name) {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string dir(self, length);
  return dir.substr(0, dir.find_last_of("\\/") + 1) + name;
}

std::string fixturePath(const std::string& name) { return besideTests("source\\" + name); }

Program::Program(const Sandbox& sandbox, const std::string& program, const std::vector<std::string>& args,
                 const std::string& input, Input from) {
  // Counts across all Program objects of the test process, so two programs running in one sandbox
  // write to different files: 1.stdout, then 2.stdout.
  static int serial = 0;
  std::string base = sandbox.root();
  base += "\\out\\";
  base += std::to_string(++serial);
  outPath = base + ".stdout";
  errPath = base + ".stderr";
  HANDLE in = INVALID_HANDLE_VALUE;
  if (from == Input::kFile) {
    writeFile(base + ".stdin", input);
    in = inheritable(base + ".stdin", GENERIC_READ, OPEN_EXISTING);
  } else {
    // Small inputs fit into the pipe at once; closing it ends the input.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE feed = INVALID_HANDLE_VALUE;
    if (CreatePipe(&in, &feed, &inherit, 4096) == 0) throw std::runtime_error("cannot make a pipe");
    // The program must not inherit the writing end, or it would hold its own input open and never
    // see the end of it.
    SetHandleInformation(feed, HANDLE_FLAG_INHERIT, 0);
    DWORD put = 0;
    WriteFile(feed, input.data(), static_cast<DWORD>(input.size()), &put, nullptr);
    CloseHandle(feed);
  }
  HANDLE out = inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  const std::string path = besideTests(program);
  std::string commandLine = quoted(path);
  for (const std::string& arg : args) {
    commandLine += ' ';
    commandLine += quoted(arg);
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  // Without this flag the three handles below are ignored.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION started = {};
  const BOOL ok =
      CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started);
  // A started program has its own copies by now. Closing before ok is checked covers a failed
  // start too.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (ok == 0) throw std::runtime_error("cannot start " + path);
  CloseHandle(started.hThread);
  process = started.hProcess;
}

Program::~Program() {
  // finish() clears process, so only a program that was never finished is ended here.
  // TerminateProcess can return before the program is gone, hence the wait.
  if (process == nullptr) return;
  TerminateProcess(process, 99);
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
}

std::string Program::outputSoFar() const { return readFile(outPath); }

bool Program::waitForOutput(const std::string& text, int timeoutMs) const {
  return waitUntil([&] { return outputSoFar().find(text) != std::string::npos; }, timeoutMs);
}

RunResult Program::finish() {
  RunResult result;
  // Until the program has ended, its exit code reads STILL_ACTIVE and its output may be
  // incomplete.
  WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  process = nullptr;
  result.status = static_cast<int>(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

RunResult runVeskor(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input) {
  return Program(sandbox, "veskor.exe", args, input).finish();
}

}  // namespace veskor::testing
