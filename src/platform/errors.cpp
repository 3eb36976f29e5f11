// The error number and its texts.
#include "platform/errors.h"

#include <cstring>

namespace veskor::platform {

namespace {

std::int16_t currentError = 0;
int currentSystemError = 0;

// Not an errno value: a file that opens but is no regular file (a FIFO, a
// device) is refused with this, since errno has no word for it.
constexpr int kNotRegularFile = -2;

// The one table from errno values to the error numbers DOS would give. Of
// the refusals, busy are those that another program's hold on the file
// explains, which end when it lets go: a refused flock (EWOULDBLOCK), a
// program being run or a file in use (ETXTBSY, EBUSY; Windows' sharing and
// lock violations arrive as EBUSY). No rights and a read-only filesystem
// are refused alike, but waiting never cures them.
struct ErrorMapping {
  int systemError;
  std::int16_t errorNumber;
  bool busy;
};
constexpr ErrorMapping kErrorTable[] = {
    {ENOENT, kErrorNoFile, false},       {ENOTDIR, kErrorNoFile, false}, {EMFILE, kErrorTooManyFiles, false},
    {ENFILE, kErrorTooManyFiles, false}, {EACCES, kErrorRefused, false}, {EPERM, kErrorRefused, false},
    {EROFS, kErrorRefused, false},       {ETXTBSY, kErrorRefused, true}, {EBUSY, kErrorRefused, true},
    {EWOULDBLOCK, kErrorRefused, true},
};

// The table's entry for an errno value, or null.
const ErrorMapping* mappingOf(int systemError) {
  for (const ErrorMapping& mapping : kErrorTable) {
    if (mapping.systemError == systemError) return &mapping;
  }
  return nullptr;
}

}  // namespace

std::int16_t errorNumber() { return currentError; }

bool errorIsBusy() {
  const ErrorMapping* mapping = mappingOf(currentSystemError);
  return mapping != nullptr && mapping->busy;
}

void recordError(int systemError) {
  const ErrorMapping* mapping = mappingOf(systemError);
  currentSystemError = systemError;
  currentError = mapping != nullptr ? mapping->errorNumber : kErrorOther;
}

void recordNameTooLong() { recordError(ENAMETOOLONG); }
void recordNotRegularFile() { recordError(kNotRegularFile); }

ErrorState savedError() { return {currentError, currentSystemError}; }

void restoreError(ErrorState state) {
  currentError = state.number;
  currentSystemError = state.systemError;
}

const char* errorText() {
  switch (currentError) {
    case kErrorNoFile:
      return "No such file or directory";
    case kErrorTooManyFiles:
      return "Too many open files";
    case kErrorRefused:
      return "Permission denied";
    default:
      if (currentSystemError == kNotRegularFile) return "Not a regular file";
      // Not every C library has a text for these (Windows' has not).
      if (currentSystemError == ENOTSUP || currentSystemError == EOPNOTSUPP) return "Operation not supported";
      return currentSystemError != 0 ? std::strerror(currentSystemError) : "Unknown error";
  }
}

void resetErrors() {
  currentError = 0;
  currentSystemError = 0;
}

}  // namespace veskor::platform
