#pragma once
#include <cstdint>

// What the tqa and tqb line streams share: how a segment end refers to a
// vertex, and the finalizations next_event_explicit hands out one by one.
namespace line_stream {

// k > 0 is 1-based; -k counts back from the newest vertex and is final.
inline int32_t resolve(int32_t ref, int32_t v_count, bool* is_final) {
  *is_final = ref < 0;
  return ref < 0 ? v_count + ref : ref - 1;
}

// Vertices finalized by the last event (at most two), in event order.
class PendingFinals {
 public:
  void clear() { count_ = next_ = 0; }
  void push(int32_t idx) { idx_[count_++] = idx; }
  bool pop(int32_t* idx) {
    if (next_ == count_) return false;
    *idx = idx_[next_++];
    return true;
  }

 private:
  int32_t idx_[2] = {0, 0};
  int count_ = 0, next_ = 0;
};

}  // namespace line_stream
