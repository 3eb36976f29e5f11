// The free-memory figure and the allocations it bounds.
#include "platform/memory.h"

#include <algorithm>

#include "platform/system.h"

namespace veskor::platform {

std::uint16_t freeMemory() {
  const unsigned long long available = std::min<unsigned long long>(system().availableMemory(), 65535);
  // Tested before the subtraction, which is unsigned and would wrap below zero.
  if (available < 544) return 0;
  // At the cap, 65535 - 544 = 64991 becomes 64976, the highest figure given.
  return static_cast<std::uint16_t>((available - 544) & ~0xFULL);
}

void* allocate(std::size_t size) {
  if (size == 0 || size > 65530 || size > freeMemory()) return nullptr;
  return system().allocate(size);
}

void release(void* block) {
  // The null of a refused allocate may come here and does nothing.
  if (block != nullptr) system().release(block);
}

}  // namespace veskor::platform
