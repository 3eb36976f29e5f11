// Runs the conversion pass in this process over a listing given as bytes.
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/text_stream.h"
#include "support/fake_system.h"

namespace veskor::testing {

// The place of a file of the current directory, as the updater takes it.
platform::Place here(const char* name);

// Puts text into the stream's output as the updater's lines go in: through
// its line room, a chunk at a time, each ending at a line feed or at the
// room's end. False once the file has refused a byte of the output.
bool putText(platform::TextStream& stream, const char* text, std::size_t size);

struct PassResult {
  std::string written;  // the temporary file's bytes afterwards
  std::string console;  // everything the console received
};

// The pass of a new run over "DIR1" in the current directory: the run
// state reset, the updater constructed as a run constructs it, the pass
// and the final flush (with toDisk, flushToDisk, which syncs the temporary
// file too), the updater destroyed and the console flushed. Returns the
// temporary file's name; both files are left where they are.
std::string passInProcess(bool reportFlushes, bool toDisk);

// Writes listing to "DIR1" in the current directory, constructs the
// updater as a new run would, runs the pass and the final flush, destroys
// the updater, collects what the temporary file and the console received
// and removes both files. fake must be installed and capturing.
PassResult convertInProcess(FakeSystem& fake, const std::string& listing, bool reportFlushes = false);

}  // namespace veskor::testing
