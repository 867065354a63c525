#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/grow.h"

// Owned comment strings. Capacity grows the way the tqa/tqb headers were
// always sized: 10 entries (9 comments and an end marker), then twice the
// number of comments whenever a new one would land on the marker.
class CommentList {
 public:
  void add(const char* text, std::size_t length);
  void add(const char* text);
  int32_t size() const { return static_cast<int32_t>(items_.size()); }
  // Entries including the end marker; 0 while no comment was ever added.
  int32_t entries() const { return entries_; }
  const char* operator[](int32_t i) const { return items_[i].c_str(); }
  const std::string& at(int32_t i) const { return items_[i]; }

 private:
  GrowVector<std::string> items_;
  int32_t entries_ = 0;
};
