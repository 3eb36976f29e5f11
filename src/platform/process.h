// The process as DOS ran it: the free-memory figure and the allocations it
// bounds, the one-second pause, the error description on standard error,
// and the exit that writes out every stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"
#include "platform/system.h"

namespace veskor::platform {

// The free-memory figure: available memory capped at 65,535 bytes, less
// 544, rounded down to a multiple of 16, 0 if less.
std::uint16_t freeMemory();
// Refuses 0 bytes, more than 65,530 and more than the free-memory figure,
// as DOS did.
void* allocate(std::size_t size);
void release(void* block);

// Returns after that many seconds, with the console written out first;
// keys typed on a terminal meanwhile are taken as they come
// (pauseTakingKeys).
void pauseSeconds(int seconds);

// Writes text as it is, without text mode, to standard output or standard
// error (kStandardOutput, kStandardError), after what the console holds:
// the help and the version read as any Unix program's.
void writeAsIs(int fd, const char* text);

// Writes "PREFIX: TEXT\n" unbuffered on standard error, TEXT being the
// current error number's.
void errorDescription(const char* prefix);

// Writes out the console and every open stream, closes them and ends the
// process with the low 8 bits of status. No file is deleted.
[[noreturn]] void exitProcess(int status);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null if need be), so
// that no file the program opens lands on one of them, and lets output to
// a closed pipe fail quietly: the console only shows progress, and a
// reader that went away must not leave a conversion half done.
void prepareStandardStreams();

// Until forgetOnSignal, a signal that ends the process (an interrupt, a
// termination, a hang-up, a quit) removes the file named in dir first,
// while the name still stands for file.
void removeOnSignal(Handle dir, const char* name, const FileStatus& file);
void forgetOnSignal();
// From holdSignals(true) to holdSignals(false) such a signal waits, and is
// delivered then: the names of a replacement change undisturbed.
void holdSignals(bool hold);

// Puts the run state back as at program start: the temporary numbering
// from 1, no key pending, error number 0. For a process that converts more
// than one listing, such as the tests.
void resetRunState();

}  // namespace veskor::platform
