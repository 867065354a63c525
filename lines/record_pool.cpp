/*
 * Sets the default block allocator, which returns null when memory runs out.
 */
#include "lines/record_pool.h"

namespace {
void* default_block_allocator(std::size_t bytes) {
  return ::operator new(bytes, std::nothrow);
}
}  // namespace

PoolBlocks::Allocator PoolBlocks::allocator = default_block_allocator;
