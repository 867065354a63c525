#pragma once
#include <cstddef>

#include "io/grow.h"

// Ring queue of record pointers with a power-of-two capacity, indexed by
// masking; doubles when full. The records belong to their pool. The first
// slots are taken at the first push, so an idle queue holds no memory.
template <class T>
class LineQueue {
 public:
  static constexpr std::size_t kFirstCapacity = 1024;

  LineQueue() = default;
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  void push_back(T* line) {
    if (count_ == slots_.size()) grow();
    slots_[tail_] = line;
    tail_ = (tail_ + 1) & (slots_.size() - 1);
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
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t capacity() const { return slots_.size(); }

 private:
  // The entries move to slots 0.. in queue order.
  void grow() {
    const std::size_t capacity = slots_.size();
    GrowVector<T*> grown(capacity ? 2 * capacity : kFirstCapacity);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) & (capacity - 1)];
    slots_.swap(grown);
    head_ = 0;
    tail_ = count_;
  }

  GrowVector<T*> slots_;
  std::size_t head_ = 0, tail_ = 0, count_ = 0;
};
