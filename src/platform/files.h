// Files by handle and by name, as DOS gave them to the program: opens with
// a sharing mode, whole writes, names and their parts, unique temporary
// names, and the link, rename, copy and sync steps of a replacement.
//
// Owns the temporary numbering of the run. Every failure is recorded in
// the error number (errors.h); where the replacement needs to tell one
// failure from another, the answer is given here in the program's terms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system.h"

namespace veskor::platform {

// A file handle: an open descriptor, or kNoHandle.
using Handle = std::int16_t;
inline constexpr Handle kNoHandle = -1;

// Opens a regular file with OpenFlags (system.h), sharing it as Sharing
// says. A refusal because another program holds the file is error number
// 5, a DOS sharing violation; a filesystem without locks is used unlocked.
// A file that this open created is removed again when the open fails.
Handle openShared(const char* name, unsigned flags, Sharing sharing);
int closeHandle(Handle handle);
// Length in bytes as stored, -1 on failure; with status, what was found
// when measuring goes there too.
std::int32_t fileLength(Handle handle, FileStatus* status = nullptr);
// What the file open on a handle is now.
bool statusOf(Handle handle, FileStatus* status);
// What a name stands for now: the file a symbolic link points to with
// followLinks, the name's own entry without. False when it cannot be known.
bool statusOf(const char* name, FileStatus* status, bool followLinks);
// Reads up to size bytes: the count, 0 at the end, -1 on failure.
long readHandle(Handle handle, void* data, std::size_t size);
// Writes all size bytes or fails: the one loop over partial writes.
bool writeHandle(Handle handle, const void* data, std::size_t size);
// Forces the file's data to disk.
bool syncHandle(Handle handle);

// Copies a name into a buffer of kNameSize bytes; false (the name too
// long) when it does not fit. A name is refused whole, never cut: a
// shortened one could be the name of some other file.
bool copyName(char* to, const char* from);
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
// Creates a temporary file exclusively, write only, deny all: under the
// name already in name, when there is one, else under the next unused
// name inside the directory dir ("" for the current one), moving on to
// the next whenever a name turns out to be taken. The handle, or kNoHandle
// with name holding the name that failed.
Handle createTempFile(const char* dir, char* name);

// Deletes a file; true when no file has the name afterwards, so a name
// that was never there is no failure.
bool deleteFile(const char* name);

// How a step that gives a file a new name came out.
enum class NameChange {
  kDone,
  kNotHere,      // the filesystem cannot make this kind of change: a link
                 // where it has no hard links or they are not ours to make,
                 // an exchange where it has none
  kCrossDevice,  // the names lie on different mounts, even of one device
  kFailed,
};
// Gives the file "from" the name "to" as well (a hard link).
NameChange linkFile(const char* from, const char* to);
// Renames, replacing whatever has the new name, in one atomic step.
NameChange replaceFile(const char* from, const char* to);
// Renames without ever replacing: fails (EEXIST) when the new name exists.
NameChange renameFile(const char* from, const char* to);
// Swaps the names of two files in one step.
NameChange exchangeFiles(const char* first, const char* second);
// False (EPERM) when this process may not rename another file over the
// file "target" in the directory dir, nor remove a second name of it there:
// a directory with the sticky bit keeps that to the owners and root, and
// an append-only or immutable one to nobody.
bool mayReplace(const char* target, const char* dir);
// False (a read-only filesystem, error number 5) when the directory dir is
// known to be on a filesystem mounted read-only, where no name can change.
bool mayWriteIn(const char* dir);

// The name of the file that name finally stands for: name itself, or the
// target of a symbolic link (kNameSize bytes). False when it cannot be known.
bool resolveLink(const char* name, char* resolved);
// True when both names exist and are one file.
bool sameFile(const char* first, const char* second);
// True when both describe one file: the same device and inode.
bool sameFile(const FileStatus& first, const FileStatus& second);
// True when the file lies on the filesystem of the directory dir, reached
// through the same mount of it: a rename between the two can be made.
bool onFilesystemOf(const char* file, const char* dir);
// Gives the file open on "to" the owner, group, permissions, ACL and
// extended attributes of the one open on "from", as far as this process
// may; a refusal of any of them is ignored, as in-place editors ignore it.
// No user or group of "to" ends with more access than "from" gave it.
void copyOwnership(Handle from, Handle to);
// Copies the bytes of the file "from" unchanged to an open handle.
bool copyFileTo(const char* from, Handle to);
// Forces a directory's entries to disk, so that a rename in it survives
// a crash.
bool syncDirectory(const char* dir);

// The temporary numbering back at 1, as at program start.
void resetTempNames();

}  // namespace veskor::platform
