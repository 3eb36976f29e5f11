// What only the Windows System has to say.
#pragma once

#include <string>

namespace veskor::platform {

// The errno value that a Win32 error code stands for; EIO for any code
// that nothing here expects.
int errnoFromWindowsError(unsigned long error);

// The bytes that one console key event reads as, the way DOS gave them: the
// character code, or 0 and then the scan code for a key without one (an
// arrow, a function key), once per repeat. A key going up, or Shift, Ctrl,
// Alt and the lock keys by themselves, read as nothing.
std::string keystrokeBytes(bool down, unsigned virtualKey, unsigned scanCode, char character, unsigned repeat);

}  // namespace veskor::platform
