// What only the Windows System has to say.
#pragma once

#include <string>

namespace veskor::platform {

// The errno value that a Win32 error code stands for; EIO for any code
// that nothing here expects. A sharing or lock violation, another
// program's hold, is EBUSY; access denied is EACCES.
int errnoFromWindowsError(unsigned long error);

// The errno value for an open of path that Windows refused as access
// denied, the access given as CreateFile's: EISDIR for a directory, EACCES
// where the file's attributes or rights explain the refusal (no wait
// cures it), EBUSY where only another program's hold does (waited for).
int errnoFromDeniedOpen(const char* path, unsigned long access);

// The bytes that one console key event reads as, the way DOS gave them: the
// character code, or 0 and then the scan code for a key without one (an
// arrow, a function key), once per repeat. A key going up, or Shift, Ctrl,
// Alt and the lock keys by themselves, read as nothing.
std::string keystrokeBytes(bool down, unsigned virtualKey, unsigned scanCode, char character, unsigned repeat);

}  // namespace veskor::platform
