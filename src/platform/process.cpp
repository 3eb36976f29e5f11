// The process: memory, pause, error description, exit.
#include "platform/process.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/keys.h"
#include "platform/system.h"
#include "platform/text_stream.h"

namespace veskor::platform {

std::uint16_t freeMemory() {
  const unsigned long long available = std::min<unsigned long long>(system().availableMemory(), 65535);
  if (available < 544) return 0;
  return static_cast<std::uint16_t>((available - 544) & ~0xFULL);
}

void* allocate(std::size_t size) {
  if (size == 0 || size > 65530 || size > freeMemory()) return nullptr;
  return system().allocate(size);
}

void release(void* block) {
  if (block != nullptr) system().release(block);
}

void pauseSeconds(int seconds) {
  // Whoever follows the output in a file or a pipe sees the countdown as
  // it goes: nothing else happens while the program pauses.
  console().flush();
  pauseTakingKeys(seconds * 1000);
}

void writeAsIs(int fd, const char* text) {
  console().flush();
  const KeepError keep;
  writeHandle(static_cast<Handle>(fd), text, std::strlen(text));
}

void errorDescription(const char* prefix) {
  // The console may hold buffered text that belongs before this line.
  console().flush();
  errorStream().write(prefix, std::strlen(prefix));
  errorStream().write(": ", 2);
  const char* text = errorText();
  errorStream().write(text, std::strlen(text));
  errorStream().write("\n", 1);
}

[[noreturn]] void exitProcess(int status) {
  console().flush();
  closeAllStreams();
  system().exit(status);
  std::abort();  // a System whose exit returns is broken
}

void prepareStandardStreams() { system().prepareStandardStreams(); }

void removeOnSignal(Handle dir, const char* name, const FileStatus& file) { system().removeOnSignal(dir, name, &file); }
void forgetOnSignal() { system().removeOnSignal(kHere, nullptr, nullptr); }
void holdSignals(bool hold) { system().holdSignals(hold); }

void resetRunState() {
  resetTempNames();
  resetKeys();
  resetErrors();
}

}  // namespace veskor::platform
