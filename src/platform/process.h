// The process: which System serves it, what a run of one listing starts
// from, and its end, which writes out every stream.
#pragma once

namespace veskor::platform {

// Writes out the console and every open stream, closes them and ends the
// process with the low 8 bits of status. No file is deleted.
[[noreturn]] void exitProcess(int status);

// Puts the run state back as at program start: the temporary numbering
// from 1, no key pending, error number 0, the free-memory figure to be
// read again. Each listing of a run starts
// from it.
void resetRunState();

}  // namespace veskor::platform
