// Which System is in force.
#include "platform/system.h"

namespace veskor::platform {

namespace {
System* current = nullptr;
}

System& system() { return current != nullptr ? *current : hostSystem(); }

System* installSystem(System* replacement) {
  System* previous = current;
  current = replacement;
  return previous;
}

}  // namespace veskor::platform
