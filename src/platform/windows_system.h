// What only the Windows System has to say.
#pragma once

namespace veskor::platform {

// The errno value that a Win32 error code stands for; EIO for any code
// that nothing here expects.
int errnoFromWindowsError(unsigned long error);

}  // namespace veskor::platform
