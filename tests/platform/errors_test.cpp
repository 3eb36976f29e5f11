// The error number: the table from system errors to DOS numbers, their
// texts, and which refusals are busy.
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/fake_system.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

TEST(ErrorNumber, MapsSystemErrorsAsDosWould) {
  struct Case {
    int systemError;
    std::int16_t number;
    const char* text;
    bool busy;  // a refusal that ends when another program lets go
  };
  const Case cases[] = {
      {ENOENT, 2, "No such file or directory", false}, {ENOTDIR, 2, "No such file or directory", false},
      {EMFILE, 4, "Too many open files", false},       {ENFILE, 4, "Too many open files", false},
      {EACCES, 5, "Permission denied", false},         {EPERM, 5, "Permission denied", false},
      {EROFS, 5, "Permission denied", false},          {ETXTBSY, 5, "Permission denied", true},
      {EBUSY, 5, "Permission denied", true},           {EWOULDBLOCK, 5, "Permission denied", true},
      {EISDIR, -1, "Is a directory", false},           {ENOSPC, -1, "No space left on device", false},
      {EIO, -1, "Input/output error", false},
  };
  for (const Case& c : cases) {
    platform::recordError(c.systemError);
    EXPECT_EQ(platform::errorNumber(), c.number) << c.systemError;
    EXPECT_STREQ(platform::errorText(), c.text) << c.systemError;
    EXPECT_EQ(platform::errorIsBusy(), c.busy) << c.systemError;
  }
  platform::resetErrors();
  EXPECT_FALSE(platform::errorIsBusy()) << "no failure yet";
  platform::recordError(0);
  EXPECT_STREQ(platform::errorText(), "Unknown error");
}

}  // namespace
}  // namespace veskor::testing
