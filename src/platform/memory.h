// Memory as DOS gave it to the program: the free-memory figure, and the
// allocations it bounds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veskor::platform {

// The free-memory figure: available memory capped at 65,535 bytes, less
// 544, rounded down to a multiple of 16, 0 if less. Read from the system
// once for each listing: the memory line and the construction after it
// see one figure, as under DOS, where nothing was allocated between them.
std::uint16_t freeMemory();
// The next freeMemory reads the system's figure again.
void forgetMemoryFigure();
// Refuses 0 bytes, more than 65,530 and more than the free-memory figure,
// as DOS did.
void* allocate(std::size_t size);
void release(void* block);

}  // namespace veskor::platform
