// The services veskor was written against, with the MS-DOS properties the
// rest of the program relies on, built over the System calls.
//
// Owns the process-wide error number, the unique temporary names, the
// free-memory figure and the keyboard. Every EINTR is retried here and every
// partial write looped here, so no caller ever sees either.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/system.h"

namespace veskor::platform {

// A file handle: an open descriptor, or kNoHandle.
using Handle = std::int16_t;
inline constexpr Handle kNoHandle = -1;

// Size of every file-name buffer, terminator included: whatever name the
// system accepts fits, and a longer one is refused, never cut.
inline constexpr std::size_t kNameSize = PATH_MAX;

// The error numbers that callers tell apart; anything else is kErrorOther.
inline constexpr std::int16_t kErrorNoFile = 2;        // "No such file or directory"
inline constexpr std::int16_t kErrorTooManyFiles = 4;  // "Too many open files"
inline constexpr std::int16_t kErrorRefused = 5;       // "Permission denied"
inline constexpr std::int16_t kErrorOther = -1;        // described by the system's text

// The error number of the last failed service, 0 before any failure.
std::int16_t errorNumber();
// Records a failure from an errno value: maps it onto an error number and
// keeps the value itself for the description.
void recordError(int systemError);
// The text that belongs to the current error number.
const char* errorText();
// The error state as a whole, for output whose failure must not replace
// the error being reported (the console, standard error).
struct ErrorState {
  std::int16_t number;
  int systemError;
};
ErrorState savedError();
void restoreError(ErrorState state);
// Writes "PREFIX: TEXT\n" unbuffered on standard error.
void errorDescription(const char* prefix);

enum class Access { kReadOnly, kWriteOnly };
// kExclusive creates the file and fails when the name is taken in any way,
// a dangling symbolic link included.
enum class Creation { kNever, kIfMissing, kExclusive };

// Opens a regular file, sharing it as Sharing (system.h) says. A refusal
// because another program holds the file is error number 5, a DOS sharing
// violation; a filesystem without locks is used unlocked.
Handle openShared(const char* name, Access access, Sharing sharing, Creation creation);
int closeHandle(Handle handle);
// Length in bytes as stored, -1 on failure.
std::int32_t fileLength(Handle handle);
// Reads up to size bytes: the count, 0 at the end, -1 on failure.
long readHandle(Handle handle, void* data, std::size_t size);
// Writes all size bytes or fails.
bool writeHandle(Handle handle, const void* data, std::size_t size);
// Forces the file's data to disk.
bool syncHandle(Handle handle);

// True for a character that separates the parts of a file name here.
bool isSeparator(char c);
// The file-name part of a name: what follows its last separator.
const char* fileNamePart(const char* name);
// The directory part of a name into dir (kNameSize bytes): "." when there
// is none, the root or drive itself when that is all there is.
void directoryPart(const char* name, char* dir);

// Puts the next unused "TMPn.$$$" into name (kNameSize bytes), n counting
// from 1 through the run and skipping every name under which anything
// exists. False when no name is left.
bool uniqueTempName(char* name);
// Forms the name as uniqueTempName does, but inside the directory dir
// ("" for the current one), and creates the file exclusively: write only,
// deny all. The handle, or kNoHandle.
Handle createTempFileIn(const char* dir, char* name);

int deleteFile(const char* name);
// Renames without ever replacing: fails (EEXIST) when the new name exists.
int renameFile(const char* from, const char* to);

// Gives the file "from" the name "to" as well (a hard link).
int linkFile(const char* from, const char* to);
// Renames, replacing whatever has the new name, in one atomic step.
int replaceFile(const char* from, const char* to);
// The name of the file that name finally stands for: name itself, or the
// target of a symbolic link (kNameSize bytes). False when it cannot be known.
bool resolveLink(const char* name, char* resolved);
// True when both names exist and are one file.
bool sameFile(const char* first, const char* second);
// True when the file lies on the filesystem of the directory dir.
bool onFilesystemOf(const char* file, const char* dir);
// Gives "to" the permission bits, owner and group of "from", as far as
// this process may; a best effort, as in-place editors do.
void copyOwnership(const char* from, const char* to);
// Copies the bytes of the file "from" unchanged to an open handle and
// forces them to disk.
bool copyFileTo(const char* from, Handle to);
// Forces a directory's entries to disk, so that a rename in it survives
// a crash.
bool syncDirectory(const char* dir);

// The free-memory figure: available memory capped at 65,535 bytes, less
// 544, rounded down to a multiple of 16, 0 if less.
std::uint16_t freeMemory();
// Refuses 0 bytes, more than 65,530 and more than the free-memory figure,
// as DOS did.
void* allocate(std::size_t size);
void release(void* block);

void pauseSeconds(int seconds);
// Single-key mode for the keyboard (no line editing, no echo) while a wait
// reads keys; off puts the terminal back as it was.
void keyboardForWaiting(bool on);
// True while a keystroke waits on standard input; it stays there.
bool keyWaiting();
// The next keystroke's character code, 0 to 255, waiting for one. A key
// without a character code (an arrow, a function key) gives 0, then its
// key code at the next call.
int readKey();
inline constexpr int kKeyEscape = 27;

// Writes out the console and every open stream, closes them and ends the
// process with the low 8 bits of status. No file is deleted.
[[noreturn]] void exitProcess(int status);

// Puts the run state back as at program start: the temporary numbering
// from 1, no key pending, error number 0. For a process that converts more
// than one listing, such as the tests.
void resetRunState();

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null if need be), so
// that no file the program opens lands on one of them, and lets output to
// a closed pipe fail quietly: the console only shows progress, and a
// reader that went away must not leave a conversion half done.
void prepareStandardStreams();

}  // namespace veskor::platform
