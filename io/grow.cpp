#include "io/grow.h"

#include <cstdint>

#include "io/messages.h"

void* try_allocate(std::size_t n, std::size_t size) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  return core_allocate(n * size);
}

void out_of_memory() { fatal(kExitData, "FATAL ERROR: out of memory\n"); }

void* allocate_or_die(std::size_t n, std::size_t size) {
  void* p = try_allocate(n, size);
  if (!p) out_of_memory();
  return p;
}
