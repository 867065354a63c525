#pragma once
#include <cstddef>
#include <cstdint>

#include "io/grow.h"

// Hash table from a 32-bit vertex index to a record pointer. Open
// addressing with linear probing and backward-shift deletion: no
// allocation per insert, only when the table doubles; a table that cannot
// double ends the run the way grow.h says. A removal leaves the slots as
// if the key had never been inserted: between two doublings the layout is
// that of the present keys inserted in their order.
template <class T>
class IndexTable {
 public:
  explicit IndexTable(std::size_t expected = 100) { rehash(capacity_for(expected)); }
  IndexTable(const IndexTable&) = delete;
  IndexTable& operator=(const IndexTable&) = delete;

  T* find(int32_t key) const {
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      if (!slots_[i].value) return nullptr;
      if (slots_[i].key == key) return slots_[i].value;
    }
  }

  // Doubles the table when one more entry would fill it past half, as an
  // insert does first, present key or not.
  void make_room() {
    if ((size_ + 1) * 2 > capacity_) rehash(capacity_ * 2);
  }

  // False (and nothing changed) when the key is already present.
  bool insert(int32_t key, T* value) {
    make_room();
    const std::size_t h = home(key);
    std::size_t i = h;
    for (; slots_[i].value; i = (i + 1) & mask_)
      if (slots_[i].key == key) return false;
    slots_[i].key = key;
    slots_[i].home = static_cast<uint32_t>(h);
    slots_[i].value = value;
    ++size_;
    return true;
  }

  // The removed value, or null when the key was absent.
  T* remove(int32_t key) {
    std::size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].value) return nullptr;
      if (slots_[i].key == key) break;
    }
    T* value = slots_[i].value;
    erase_slot(i);
    return value;
  }

  // Removes and returns some entry (null when empty); scanning resumes where
  // the last call stopped, so draining the table costs one sweep.
  T* take_any(int32_t* key = nullptr) {
    if (size_ == 0) return nullptr;
    while (!slots_[cursor_].value) cursor_ = (cursor_ + 1) & mask_;
    if (key) *key = slots_[cursor_].key;
    T* value = slots_[cursor_].value;
    erase_slot(cursor_);
    return value;
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    int32_t key;
    uint32_t home;  // home(key), kept so deletion need not rehash
    T* value;       // null: empty
  };

  static std::size_t capacity_for(std::size_t expected) {
    std::size_t c = 16;
    while (c < expected * 2) c *= 2;
    return c;
  }

  std::size_t home(int32_t key) const {
    uint32_t h = static_cast<uint32_t>(key) * 0x9E3779B1u;
    return (h ^ (h >> 15)) & mask_;
  }

  void erase_slot(std::size_t i) {
    // Shift later members of the probe run back so lookups stay correct.
    std::size_t j = i;
    for (;;) {
      j = (j + 1) & mask_;
      if (!slots_[j].value) break;
      const std::size_t h = slots_[j].home;
      const bool movable = (j > i) ? (h <= i || h > j) : (h <= i && h > j);
      if (movable) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i].value = nullptr;
    --size_;
  }

  void rehash(std::size_t capacity) {
    GrowVector<Slot> old;
    old.swap(slots_);
    slots_.assign(capacity, Slot{});
    capacity_ = capacity;
    mask_ = capacity - 1;
    size_ = 0;
    cursor_ = 0;
    for (const Slot& s : old)
      if (s.value) insert(s.key, s.value);
  }

  GrowVector<Slot> slots_;
  std::size_t capacity_ = 0, mask_ = 0, size_ = 0, cursor_ = 0;
};
