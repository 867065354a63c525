#pragma once
#include <cstddef>
#include <new>
#include <vector>

// One out-of-memory policy for everything that grows: memory that cannot
// be had prints "FATAL ERROR: out of memory\n" and ends the run with exit
// status 2 (record pools print their own line, see record_pool.h).

// The one source of that memory: the run context's allocator (tests swap
// it for one that refuses), in the GDAL module the program's through its
// table. What it hands out is released with ::operator delete.
void* core_allocate(std::size_t bytes);

// Room for n objects of `size` bytes; null when refused or too large.
void* try_allocate(std::size_t n, std::size_t size);

[[noreturn]] void out_of_memory();

// As try_allocate, but never null.
void* allocate_or_die(std::size_t n, std::size_t size);

// Vector storage from allocate_or_die: growth dies instead of throwing.
template <class T>
struct GrowAllocator {
  using value_type = T;
  GrowAllocator() = default;
  template <class U>
  GrowAllocator(const GrowAllocator<U>&) noexcept {}  // rebinding
  // NOLINTNEXTLINE(bugprone-sizeof-expression): T may be a pointer; its size is wanted
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_or_die(n, sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
};

template <class T, class U>
bool operator==(const GrowAllocator<T>&, const GrowAllocator<U>&) {
  return true;
}
template <class T, class U>
bool operator!=(const GrowAllocator<T>&, const GrowAllocator<U>&) {
  return false;
}

template <class T>
using GrowVector = std::vector<T, GrowAllocator<T>>;

// Room for one more element: the capacity doubles when full, starting
// from `first` when empty.
template <class T>
void reserve_one_more(GrowVector<T>& v, std::size_t first) {
  if (v.size() < v.capacity()) return;
  v.reserve(v.capacity() ? 2 * v.capacity() : first);
}

// Gives the storage back; capacity 0 afterwards.
template <class T>
void release(GrowVector<T>& v) {
  GrowVector<T>().swap(v);
}
