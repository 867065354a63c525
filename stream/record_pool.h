#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "io/grow.h"
#include "io/messages.h"

// Free list of fixed-size records refilled one block at a time, each block
// twice the size of the one before. Records are recycled, never returned
// to the system before release_all() or the pool's end. A block that
// cannot be had is fatal: `failure_message`, then exit status 2.
template <class T>
class RecordPool {
  static_assert(std::is_trivially_destructible<T>::value,
                "pool records are recycled without destruction");

 public:
  RecordPool(std::size_t first_block, const char* failure_message)
      : first_block_(first_block), next_block_(first_block), failure_message_(failure_message) {}
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;
  ~RecordPool() { release_all(); }

  // A value-initialized record.
  T* take() {
    if (!free_) grow();
    Slot* s = free_;
    free_ = s->next;
    ++in_use_;
    return new (s->storage) T{};
  }

  void give(T* record) {
    Slot* s = reinterpret_cast<Slot*>(record);
    s->next = free_;
    free_ = s;
    --in_use_;
  }

  // Frees every block; records handed out become invalid.
  void release_all() {
    for (void* b : blocks_) ::operator delete(b);
    blocks_.clear();
    free_ = nullptr;
    in_use_ = 0;
    next_block_ = first_block_;
  }

  std::size_t in_use() const { return in_use_; }
  std::size_t block_count() const { return blocks_.size(); }

 private:
  union Slot {
    Slot* next;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  void grow() {
    const std::size_t n = next_block_;
    void* mem = try_allocate(n, sizeof(Slot));
    if (!mem) fatal(kExitData, "%s", failure_message_);
    blocks_.push_back(mem);
    Slot* slots = static_cast<Slot*>(mem);
    for (std::size_t i = n; i-- > 0;) {
      slots[i].next = free_;
      free_ = &slots[i];
    }
    next_block_ = n * 2;
  }

  std::size_t first_block_, next_block_;
  const char* failure_message_;
  Slot* free_ = nullptr;
  GrowVector<void*> blocks_;
  std::size_t in_use_ = 0;
};
