// Files by handle, as DOS gave them to the program: opens with a sharing
// mode, whole writes, names and their parts, unique temporary names, and
// the steps of a replacement: finding the listing, linking, renaming,
// copying and syncing.
//
// Every name is looked up in a directory held open by a handle, never
// again through a path that someone else could change meanwhile. Owns the
// temporary numbering of the run. Every failure is recorded in the error
// number (errors.h); where the replacement needs to tell one failure from
// another, the answer is given here in the program's terms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system.h"

namespace veskor::platform {

// A file handle: an open descriptor, or kNoHandle. kHere stands for the
// current directory where a directory handle is asked for.
using Handle = int;  // as wide as the host's descriptor
inline constexpr Handle kNoHandle = -1;
inline constexpr Handle kHere = kCurrentDirectory;

// Opens a regular file named in the directory dir with OpenFlags
// (system.h), sharing it as Sharing says. A refusal because another
// program holds the file is error number 5, a DOS sharing violation; a
// filesystem without locks is used unlocked. A file that this open
// created is removed again when the open fails. With status, what the
// open found the file to be goes there: a status read once and kept.
Handle openShared(Handle dir, const char* name, unsigned flags, Sharing sharing, FileStatus* status = nullptr);
int closeHandle(Handle handle);
// The length of a file as status found it, -1 (EFBIG) past what a DOS
// length holds.
std::int32_t lengthOf(const FileStatus& status);
// What the file open on a handle is now.
bool statusOf(Handle handle, FileStatus* status);
// What a name in dir stands for now: the file a symbolic link points to
// with followLinks, the name's own entry without. False when it cannot be
// known.
bool statusOf(Handle dir, const char* name, FileStatus* status, bool followLinks);
// Reads up to size bytes: the count, 0 at the end, -1 on failure.
long readHandle(Handle handle, void* data, std::size_t size);
// Writes all size bytes or fails: the one loop over partial writes.
bool writeHandle(Handle handle, const void* data, std::size_t size);
// The same loop, for a thread that must leave the error number alone:
// the bytes written, all size of them, or fewer with the failure's errno
// value in error.
std::size_t writeAll(Handle handle, const void* data, std::size_t size, int* error);
// Forces the file's data to disk; for a directory, its entries.
bool syncHandle(Handle handle);
// For a file just measured, whose changes from then on must show in its
// status: its changed pages are written back first, so that another
// program's write through a shared mapping of it, which changes the times
// only at the first write to a page since it was last written back, shows
// in its modification time from now on. Where that cannot be done (tmpfs,
// or the call fails), such a write may not show: a hint, nothing more.
void watchMappedWrites(Handle handle);

// Copies a name into a buffer of kNameSize bytes; false (the name too
// long) when it does not fit. A name is refused whole, never cut: a
// shortened one could be the name of some other file.
bool copyName(char* to, const char* from);
// True for a character that separates the parts of a file name here.
bool isSeparator(char c);
// The file-name part of a name: what follows its last separator.
const char* fileNamePart(const char* name);

// Where a file lies: a handle on its directory, and its name in it.
struct Place {
  Handle dir = kNoHandle;
  char name[kNameSize] = {};  // the entry in dir; never a symbolic link when found
  // The directory as messages name it: empty for the current directory,
  // otherwise ending in a separator, so that it goes before a name.
  char shown[kNameSize] = {};
};
// Finds the file that name stands for and opens the directory it lies in,
// one part of the name at a time, each looked up through the handle of
// the directory before it and judged by the handle that opened it, never
// looked up again. A symbolic link met on the way, in any part, is
// followed only when it has one name (or is this process's user's, when
// that is not root); belongs to root, to this process's user or to a user
// who may write the directory of the file that the name finally leads to;
// and, in a sticky directory that others may write, belongs to this
// process's user or to the directory's owner. Any other link is refused
// (error number 5) before anything is made. On failure, refused (kNameSize
// bytes) holds the name to report, the link refused, or is empty where
// that is name itself. A file that does not exist is found where it would
// lie; its open then fails.
bool locate(const char* name, Place* place, char* refused);

// Creates a temporary file exclusively, read and write, deny all, in the
// directory dir: under the name already in name (kNameSize bytes), when
// there is one, as for another try after a busy one, else under the next
// unused "TMPn.$$$", n counting from 1 through the run and skipping every
// name under which anything exists; a name that turns out to be taken
// meanwhile is passed over for the next. The handle, or kNoHandle with
// name holding the name that failed. With status, what the new file is.
Handle createTempFile(Handle dir, char* name, FileStatus* status = nullptr);

// True when the name in dir is itself (no symbolic link there is followed)
// the regular file that file describes.
bool standsFor(Handle dir, const char* name, const FileStatus& file);
// Deletes the name when it still stands for file, and nothing that
// another program put under it meanwhile.
void deleteIfOurs(Handle dir, const char* name, const FileStatus& file);

// How a step that gives a file a new name came out.
enum class NameChange {
  kDone,
  kNotHere,      // the filesystem cannot make this kind of change: a link
                 // where it has no hard links or they are not ours to make,
                 // an exchange where it has none, an open file that the
                 // host cannot name
  kCrossDevice,  // the names lie on different mounts, even of one device
  kFailed,
};
// Gives the file "from" the name "to" as well (a hard link); a symbolic
// link is linked itself.
NameChange linkFile(Handle fromDir, const char* from, Handle toDir, const char* to);
// Gives the file open on handle the name "to" in dir.
NameChange linkOpenFile(Handle handle, Handle dir, const char* to);
// The same under the next unused temporary name of toDir, put into name
// (kNameSize bytes): a name taken meanwhile is passed over for the next.
NameChange linkUnderNewName(Handle fromDir, const char* from, Handle toDir, char* name);
NameChange linkOpenFileUnderNewName(Handle handle, Handle dir, char* name);
// Renames within dir, replacing whatever has the new name, in one step.
NameChange replaceFile(Handle dir, const char* from, const char* to);
// Renames within dir without ever replacing: fails (EEXIST) when the new
// name exists.
NameChange renameFile(Handle dir, const char* from, const char* to);
// Renames within dir to the next unused temporary name, put into name.
NameChange renameUnderNewName(Handle dir, const char* from, char* name);
// Swaps the names of two files of dir in one step.
NameChange exchangeFiles(Handle dir, const char* first, const char* second);
// False (EPERM) when this process may not rename another file over the
// file "target" in the directory dir, nor remove a second name of it there:
// a directory with the sticky bit keeps that to the owners and root, and
// an append-only or immutable one to nobody.
bool mayReplace(Handle dir, const FileStatus& target);
// False (error number 5) when no name can be changed in the directory dir:
// its filesystem is mounted read-only, or this process may not write it.
bool mayWriteIn(Handle dir);
// True when this process may write the file named in dir.
bool mayWriteFile(Handle dir, const char* name);

// True when both describe one file: the same device and inode.
bool sameFile(const FileStatus& first, const FileStatus& second);

// How giving a file another's owner and group came out.
enum class OwnerCopy { kKept, kNotKept, kFailed };
// Gives the file open on "to" the owner and group of the one open on
// "from": kNotKept where the owner could not be given (the group is then
// still kept where this process is one of it), kFailed on an error other
// than "not permitted" or "not supported".
OwnerCopy copyOwner(Handle from, Handle to);
// The same from the status of "from", as read when it was opened.
OwnerCopy copyOwner(const FileStatus& source, Handle to);
// Gives the file open on "to" the permissions (mode bits and access ACL)
// of the one open on "from"; where its owner or group differs, the old
// owner and group keep their access through ACL entries, or the group
// bits become the other bits. No user or group of "to" ends with more
// access than "from" gave it. False only on an error other than "not
// permitted" or "not supported".
bool copyPermissions(Handle from, Handle to);
// Copies the extended attributes, as far as this process may; false only
// on an error other than "not permitted" or "not supported".
bool copyAttributes(Handle from, Handle to);
// Copies the bytes of the file open on "from", from its start, to the
// file open on "to".
bool copyData(Handle from, Handle to);
// True when the files open on both handles hold the same bytes; false too
// when that cannot be known.
bool sameData(Handle first, Handle second);

// The temporary numbering back at 1, as at program start.
void resetTempNames();

}  // namespace veskor::platform
