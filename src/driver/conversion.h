// The run of veskor: argument check, conversion pass, backup and
// replacement.
#pragma once

namespace veskor {

// Converts the listing named by the first argument. Never returns: every
// way through ends the process with its exit status.
[[noreturn]] void runConversion(int argc, char** argv);

}  // namespace veskor
