// The free-memory figure and the allocations it bounds.
#include "platform/memory.h"

#include <algorithm>

#include "platform/system.h"

namespace veskor::platform {

namespace {

constexpr std::int32_t kUnread = -1;
std::int32_t figure = kUnread;  // the figure of this listing, once read

}  // namespace

std::uint16_t freeMemory() {
  if (figure == kUnread) {
    const unsigned long long available = std::min<unsigned long long>(system().availableMemory(), 65535);
    figure = available < 544 ? 0 : static_cast<std::int32_t>((available - 544) & ~0xFULL);
  }
  return static_cast<std::uint16_t>(figure);
}

void forgetMemoryFigure() { figure = kUnread; }

void* allocate(std::size_t size) {
  if (size == 0 || size > 65530 || size > freeMemory()) return nullptr;
  return system().allocate(size);
}

void release(void* block) {
  // The null of a refused allocate may come here and does nothing.
  if (block != nullptr) system().release(block);
}

}  // namespace veskor::platform
