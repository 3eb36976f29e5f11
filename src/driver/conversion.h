// The run of veskor: argument check, conversion pass, backup and
// replacement.
#pragma once

namespace veskor {

class UpdateFile;

// The conversion pass: every line of the listing through the listing line
// rules and into the output buffer, in order, each exactly once.
void runPass(UpdateFile& listing);

// One listing's run, after the memory line: the plan, the construction,
// the pass and the replacement. Returns the exit status; every failure
// has printed its message.
int convertListing(const char* name);

// Converts the listing named by the first argument. Never returns: every
// way through ends the process with its exit status.
[[noreturn]] void runConversion(int argc, char** argv);

}  // namespace veskor
