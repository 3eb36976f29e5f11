// The process: the System in force, the run state, the exit.
#include "platform/process.h"

#include <cstdlib>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/keys.h"
#include "platform/memory.h"
#include "platform/system.h"
#include "platform/text_stream.h"

namespace veskor::platform {

namespace {
System* current = nullptr;
}

System& system() { return current != nullptr ? *current : hostSystem(); }

System* installSystem(System* replacement) {
  System* previous = current;
  current = replacement;
  // The figure was the other System's.
  forgetMemoryFigure();
  return previous;
}

[[noreturn]] void exitProcess(int status) {
  console().flush();
  closeAllStreams();
  system().exit(status);
  std::abort();  // a System whose exit returns is broken
}

void resetRunState() {
  resetTempNames();
  resetKeys();
  resetErrors();
  forgetMemoryFigure();
}

}  // namespace veskor::platform
