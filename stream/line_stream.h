#pragma once
#include <cstdint>

#include "stream/index_limits.h"
#include "stream/tqreader.h"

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

// Base of the tqa and tqb readers. Their next_event starts with
// pending_.clear() and decodes elements with the two steps below.
class Reader : public TQreader {
 public:
  // The finalizations of the last event first, then the next element.
  int32_t next_event_explicit() final {
    return pending_.pop(&final_idx) ? TQ_FINALIZED : next_event();
  }

 protected:
  // A vertex event: v_idx is the next index; in post-order the vertex is
  // final on arrival.
  void count_vertex() {
    check_vertex_count(v_count);
    v_idx = v_count++;
    if (post_order) pending_.push(v_idx);
  }

  // A segment event: l_idx[0] and l_idx[1] hold the file's references and
  // become indices with their l_final flags; final ends are pending.
  void count_segment() {
    check_segment_count(l_count);
    l_count++;
    for (int i = 0; i < 2; ++i) {
      l_idx[i] = resolve(l_idx[i], v_count, &l_final[i]);
      if (l_final[i]) pending_.push(l_idx[i]);
    }
  }

  PendingFinals pending_;
};

}  // namespace line_stream
