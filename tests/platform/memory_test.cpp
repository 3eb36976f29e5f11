// The free-memory figure and the allocations it bounds.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/fake_system.h"
#include "support/sandbox.h"

namespace veskor::testing {
namespace {

TEST(FreeMemory, CappedLessAndRounded) {
  FakeSystem fake;
  // The figures are the available bytes capped at 65535, less 544, rounded down to a multiple of
  // 16 and never below zero: 65535 leaves 64991 and gives 64976, 40559 leaves 40015 and gives
  // 40000, 559 leaves 15 and gives 0.
  const std::pair<unsigned long long, unsigned> cases[] = {
      {1ULL << 33, 64976}, {65535, 64976}, {40544, 40000}, {40559, 40000}, {560, 16}, {559, 0}, {0, 0},
  };
  for (const auto& [available, figure] : cases) {
    fake.memory = available;
    // The figure is kept once read, so without this the later cases would get the first one's
    // 64976.
    platform::forgetMemoryFigure();
    EXPECT_EQ(platform::freeMemory(), figure) << available;
  }
}

TEST(FreeMemory, ReadOnceForEachListing) {
  FakeSystem fake;
  fake.memory = 40544;
  EXPECT_EQ(platform::freeMemory(), 40000);
  fake.memory = 20544;
  EXPECT_EQ(platform::freeMemory(), 40000) << "the memory line and the construction see one figure";
  platform::resetRunState();
  EXPECT_EQ(platform::freeMemory(), 20000) << "the next listing reads it again";
}

TEST(Allocate, RefusesNothingAndMoreThanDosCould) {
  FakeSystem fake;
  fake.memory = 40544;  // a figure of 40,000
  EXPECT_EQ(platform::allocate(0), nullptr);
  EXPECT_EQ(platform::allocate(40001), nullptr);
  void* block = platform::allocate(40000 - 512);
  EXPECT_NE(block, nullptr) << "the figure less 512 can always be had";
  platform::release(block);
  fake.memory = 1ULL << 40;
  // Drops the kept 40000, so that the request meets the largest figure, 64976, which 65531 still
  // exceeds.
  platform::forgetMemoryFigure();
  EXPECT_EQ(platform::allocate(65531), nullptr);
}

}  // namespace
}  // namespace veskor::testing
