// The scripted system's own promises: a second open of a name by a whole
// run ends that run, and only a second open that succeeded counts.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/fake_system.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

TEST(FakeSystem, EachNameOpenedOnce) {
  struct Case {
    const char* what;
    bool refusedFirst;  // the first open is refused as busy
    int signal;         // how the child ends
  };
  const Case cases[] = {
      {"a name opened a second time", false, SIGABRT},
      {"a name opened again after a busy refusal", true, 0},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    writeFile("DIR1", "TEXT\n");
    const RunResult result = runInChild(sandbox, [&] {
      FakeSystem fake;
      fake.eachNameOpenedOnce = true;
      if (c.refusedFirst) fake.refuseOpens("DIR1", 1, EWOULDBLOCK);
      for (int open = 0; open < 2; ++open) {
        const platform::Handle handle =
            platform::openShared(platform::kHere, "DIR1", platform::kOpenRead, platform::Sharing::kDenyNone);
        if (handle != platform::kNoHandle) platform::closeHandle(handle);
      }
      platform::exitProcess(0);
    });
    EXPECT_EQ(result.signal, c.signal) << c.what;
    if (c.signal == SIGABRT) {
      EXPECT_EQ(result.err, "scripted system: DIR1 opened a second time\n") << c.what;
    }
  }
}

}  // namespace
}  // namespace veskor::testing
