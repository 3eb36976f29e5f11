// The error number: the process-wide record of the last failed service,
// as DOS kept it, with the system's own error beside it for the text.
//
// Owns the one table from the host's errno values to the DOS numbers, the
// texts, which refusals are busy, and the one place EINTR is retried.
#pragma once

#include <cerrno>
#include <cstdint>

namespace veskor::platform {

// The error numbers that callers tell apart; anything else is kErrorOther.
inline constexpr std::int16_t kErrorNoFile = 2;        // "No such file or directory"
inline constexpr std::int16_t kErrorTooManyFiles = 4;  // "Too many open files"
inline constexpr std::int16_t kErrorRefused = 5;       // "Permission denied"
inline constexpr std::int16_t kErrorOther = -1;        // described by the system's text

// The error number of the last failed service, 0 before any failure.
std::int16_t errorNumber();
// True when the last failure is a refusal that can end by itself: another
// program holds the file, and may let go.
bool errorIsBusy();
// Records a failure from an errno value: maps it onto an error number and
// keeps the value itself for the description.
void recordError(int systemError);
// Failures of the program's own, with no failed system call behind them.
void recordNameTooLong();  // a name longer than any the system accepts
void recordNotRegularFile();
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

// Keeps the error in force across a clean-up step, whose own failures
// must not replace the one being reported.
class KeepError {
 public:
  KeepError() : kept(savedError()) {}
  ~KeepError() { restoreError(kept); }
  KeepError(const KeepError&) = delete;
  KeepError& operator=(const KeepError&) = delete;

 private:
  ErrorState kept;
};

// Makes a system call again for as long as a signal interrupts it: the
// one place EINTR is retried. Never for close, whose descriptor is gone
// either way on Linux.
template <typename Call>
auto retryInterrupted(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

// The error number back at 0, as at program start.
void resetErrors();

}  // namespace veskor::platform
