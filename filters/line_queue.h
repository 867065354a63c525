#pragma once
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "lines/messages.h"

// Ring queue of record pointers with a power-of-two capacity, indexed by
// masking; doubles when full. The records belong to their pool.
template <class T>
class LineQueue {
 public:
  static constexpr std::size_t kFirstCapacity = 1024;

  LineQueue() : slots_(allocate(kFirstCapacity)), capacity_(kFirstCapacity) {}
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  void push_back(T* line) {
    if (count_ == capacity_) grow();
    slots_[tail_] = line;
    tail_ = (tail_ + 1) & (capacity_ - 1);
    ++count_;
  }

  // Null when empty.
  T* pop_front() {
    if (count_ == 0) return nullptr;
    T* line = slots_[head_];
    drop_front();
    return line;
  }

  T* front() const { return slots_[head_]; }  // only when not empty

  void drop_front() {
    if (count_ == 0) return;
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t capacity() const { return capacity_; }

 private:
  static T** allocate(std::size_t n) {
    T** slots = n <= SIZE_MAX / sizeof(T*) ? new (std::nothrow) T*[n] : nullptr;
    if (!slots) fatal(kExitData, "FATAL ERROR: out of memory\n");
    return slots;
  }

  // The entries move to slots 0.. in queue order.
  void grow() {
    T** grown = allocate(2 * capacity_);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) & (capacity_ - 1)];
    slots_.reset(grown);
    head_ = 0;
    tail_ = count_;
    capacity_ *= 2;
  }

  std::unique_ptr<T*[]> slots_;
  std::size_t capacity_;
  std::size_t head_ = 0, tail_ = 0, count_ = 0;
};
