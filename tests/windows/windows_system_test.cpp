// What the Windows platform layer makes of files: native share modes,
// Win32 errors as DOS error numbers, links and renames.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/windows_system.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

using platform::Sharing;

// Each Win32 error is first turned into an errno value, then recorded, and the two queries answer
// from that record. A refused access and a sharing violation both come out as 5, so the number
// alone cannot say whether waiting helps; only the busy flag separates them.
TEST(WindowsErrors, RefusalsAreFiveMissingIsTwoTooManyIsFour) {
  struct Case {
    DWORD error;
    std::int16_t number;
    bool busy;  // another program's hold, waited for
  };
  const Case cases[] = {
      {ERROR_ACCESS_DENIED, 5, false},
      {ERROR_INVALID_ACCESS, 5, false},
      {ERROR_SHARING_VIOLATION, 5, true},
      {ERROR_LOCK_VIOLATION, 5, true},
      {ERROR_NETWORK_ACCESS_DENIED, 5, false},
      {ERROR_FILE_NOT_FOUND, 2, false},
      {ERROR_PATH_NOT_FOUND, 2, false},
      {ERROR_TOO_MANY_OPEN_FILES, 4, false},
      {ERROR_DISK_FULL, -1, false},
      {ERROR_FILE_EXISTS, -1, false},
      {ERROR_CRC, -1, false},
  };
  for (const Case& c : cases) {
    // Recording has to come first: errorNumber and errorIsBusy take no argument and answer for the
    // error recorded last.
    platform::recordError(platform::errnoFromWindowsError(c.error));
    EXPECT_EQ(platform::errorNumber(), c.number) << c.error;
    EXPECT_EQ(platform::errorIsBusy(), c.busy) << c.error;
  }
  // Disk full, file exists and a CRC error all have the number -1 in the table, so their errno
  // values are checked here to show that they stay distinct.
  EXPECT_EQ(platform::errnoFromWindowsError(ERROR_DISK_FULL), ENOSPC);
  EXPECT_EQ(platform::errnoFromWindowsError(ERROR_FILE_EXISTS), EEXIST);
  EXPECT_EQ(platform::errnoFromWindowsError(ERROR_NOT_SAME_DEVICE), EXDEV);
  EXPECT_EQ(platform::errnoFromWindowsError(ERROR_CRC), EIO);
}

// A key with a character gives that character once per repeat, so 'x' with a repeat of 3 gives
// "xxx". A key without one gives a zero byte and its scan code: 72 for the up arrow is 'H', 59 for
// F1 is ';'. Releases and lone modifier keys give nothing.
TEST(WindowsKeys, CharacterCodeOrZeroThenScanCode) {
  struct Case {
    const char* what;
    bool down;
    unsigned virtualKey;
    unsigned scanCode;
    char character;
    unsigned repeat;
    std::string bytes;
  };
  // The two-byte strings are built with an explicit length because a plain literal would end at
  // its leading zero byte and compare as empty.
  const Case cases[] = {
      {"ESC", true, VK_ESCAPE, 1, 27, 1, "\x1b"},
      {"a letter", true, 'Q', 16, 'q', 1, "q"},
      {"an arrow", true, VK_UP, 72, 0, 1, std::string("\0H", 2)},
      {"F1", true, VK_F1, 59, 0, 1, std::string("\0;", 2)},
      {"a repeated key", true, 'X', 45, 'x', 3, "xxx"},
      {"a key going up", false, VK_ESCAPE, 1, 27, 1, ""},
      {"Shift alone", true, VK_SHIFT, 42, 0, 1, ""},
      {"Ctrl alone", true, VK_CONTROL, 29, 0, 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::keystrokeBytes(c.down, c.virtualKey, c.scanCode, c.character, c.repeat), c.bytes) << c.what;
  }
}

// Opens a file through Win32 directly, in the part of the other program. Windows checks share
// modes between handles, not processes, so a second handle in this process conflicts just as a
// foreign one would. It opens existing files only, and the caller closes the handle.
HANDLE openByOther(const char* name, DWORD access, DWORD share) {
  return CreateFileA(name, access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(OpenShared, ListingIsHeldAgainstReadersAndWritersTempFileIsDenyAll) {
  Sandbox sandbox;
  writeFile("DIR1", "text");
  const platform::Handle listing =
      platform::openShared(platform::kHere, "DIR1", platform::kOpenRead, Sharing::kDenyNone);
  ASSERT_NE(listing, platform::kNoHandle);
  constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
    HANDLE other = openByOther("DIR1", access, kAll);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "no other program may read or write the listing, access " << access;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  }
  // Its names may change while it is open: the replacement's own second
  // name of it is renamed over the earlier backup, and removed.
  ASSERT_NE(CreateHardLinkA("SECOND", "DIR1", nullptr), 0);
  EXPECT_NE(MoveFileExA("SECOND", "THIRD", 0), 0) << GetLastError();
  EXPECT_NE(DeleteFileA("THIRD"), 0) << GetLastError();
  platform::closeHandle(listing);

  // Held by another program, with any sharing, even that of deletion: a
  // sharing violation, 5, waited for until the holder lets go.
  for (const DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}, kAll}) {
    HANDLE other = openByOther("DIR1", GENERIC_READ, share);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::openShared(platform::kHere, "DIR1", platform::kOpenRead, Sharing::kDenyNone),
              platform::kNoHandle)
        << "share mode " << share;
    EXPECT_EQ(platform::errorNumber(), 5);
    EXPECT_STREQ(platform::errorText(), "Permission denied");
    EXPECT_TRUE(platform::errorIsBusy()) << "share mode " << share;
    CloseHandle(other);
  }

  const platform::Handle temp = platform::openShared(
      platform::kHere, "TMP1.$$$", platform::kOpenWrite | platform::kOpenExclusive, Sharing::kDenyAll);
  ASSERT_NE(temp, platform::kNoHandle);
  HANDLE other = openByOther("TMP1.$$$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "no one else may use the temporary file";
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  EXPECT_EQ(platform::openShared(platform::kHere, "TMP1.$$$", platform::kOpenWrite | platform::kOpenExclusive,
                                 Sharing::kDenyAll),
            platform::kNoHandle)
      << "created only when no file of that name exists";
  platform::closeHandle(temp);
}

TEST(OpenShared, RefusesWhatIsNotAPlainFileAtOnce) {
  Sandbox sandbox;
  ASSERT_NE(CreateDirectoryA("ADIR", nullptr), 0);
  struct Case {
    const char* name;
    std::int16_t number;
    const char* text;
  };
  // A directory is refused as "access denied", which must not be taken
  // for a busy listing.
  const Case cases[] = {{"ADIR", -1, "Is a directory"},
                        {"NUL", -1, "Not a regular file"},
                        {"MISSING", 2, "No such file or directory"},
                        {"NOWHERE\\DIR1", 2, "No such file or directory"}};
  for (const Case& c : cases) {
    EXPECT_EQ(platform::openShared(platform::kHere, c.name, platform::kOpenRead, Sharing::kDenyNone),
              platform::kNoHandle)
        << c.name;
    EXPECT_EQ(platform::errorNumber(), c.number) << c.name;
    EXPECT_STREQ(platform::errorText(), c.text) << c.name;
  }
}

// What an open refused as access denied stands for, worked out from the
// file: only a refusal that another program's hold explains is waited for.
TEST(WindowsErrors, AccessDeniedIsBusyOnlyWhereAHoldExplainsIt) {
  Sandbox sandbox;
  writeFile("READONLY", "text");
  ASSERT_NE(SetFileAttributesA("READONLY", FILE_ATTRIBUTE_READONLY), 0);
  writeFile("HELD", "text");
  HANDLE held = openByOther("HELD", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  writeFile("PLAIN", "text");
  ASSERT_NE(CreateDirectoryA("ADIR", nullptr), 0);
  struct Case {
    const char* name;
    DWORD access;
    int error;
  };
  // The listing is opened for reading, with the right to change its names.
  constexpr DWORD kListing = GENERIC_READ | DELETE;
  const Case cases[] = {
      {"READONLY", GENERIC_WRITE, EACCES},                             // no wait makes it writable
      {"MISSING", GENERIC_WRITE, EACCES},                              // its directory refused the creation
      {"ADIR", kListing, EISDIR},          {"HELD", kListing, EBUSY},  // held without sharing by another program
      {"READONLY", kListing, EBUSY},  // readable and renamable: what refused it is gone
      {"PLAIN", GENERIC_WRITE, EBUSY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::errnoFromDeniedOpen(c.name, c.access), c.error) << c.name << " access " << c.access;
  }
  CloseHandle(held);
  SetFileAttributesA("READONLY", FILE_ATTRIBUTE_NORMAL);
}

TEST(Names, TemporaryNamesLinksAndRenames) {
  Sandbox sandbox;
  // Occupies the first temporary name, so createTempFile has to pass over it and settle on
  // TMP2.$$$.
  writeFile("TMP1.$$$", "");
  // Restarts the naming, so the name expected below does not depend on temporary files made
  // earlier in the same process.
  platform::resetTempNames();
  char name[platform::kNameSize] = {};
  const platform::Handle temp = platform::createTempFile(platform::kHere, name);
  ASSERT_NE(temp, platform::kNoHandle);
  EXPECT_STREQ(name, "TMP2.$$$");
  platform::closeHandle(temp);

  writeFile("A", "a");
  writeFile("B", "b");
  const platform::Handle here = platform::kHere;
  EXPECT_EQ(platform::renameFile(here, "A", "B"), platform::NameChange::kFailed) << "never replaces";
  EXPECT_EQ(readFile("B"), "b");
  // From here A and A2 are two names for one file, which sameFile must recognise from their
  // statuses, while B remains a different file.
  ASSERT_EQ(platform::linkFile(here, "A", here, "A2"), platform::NameChange::kDone);
  platform::FileStatus a;
  platform::FileStatus a2;
  platform::FileStatus b;
  ASSERT_TRUE(platform::statusOf(here, "A", &a, false) && platform::statusOf(here, "A2", &a2, false) &&
              platform::statusOf(here, "B", &b, false));
  EXPECT_TRUE(platform::sameFile(a, a2));
  EXPECT_FALSE(platform::sameFile(a, b));
  // Only the name A moves to B's file. The old file lives on through its other link, so A reads
  // "b", A2 still reads "a", and the name B is gone.
  EXPECT_EQ(platform::replaceFile(here, "B", "A"), platform::NameChange::kDone) << "replaces in one step";
  EXPECT_EQ(readFile("A"), "b");
  EXPECT_EQ(readFile("A2"), "a") << "the second name keeps the old text";
  EXPECT_FALSE(exists("B"));
  platform::Place place;
  char refused[platform::kNameSize];
  // A successful locate splits the path into an open directory handle and a final name; the handle
  // is the caller's to close, as done at the end.
  ASSERT_TRUE(platform::locate("A", &place, refused));
  EXPECT_STREQ(place.name, "A");
  EXPECT_TRUE(platform::syncHandle(place.dir)) << "a directory is no failure to sync";
  platform::closeHandle(place.dir);
}

}  // namespace
}  // namespace veskor::testing
