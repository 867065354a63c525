#include "stream/polyline_parts.h"

#include "stream/index_limits.h"

void PolylinePartsReader::join_ends(double snap, bool on_globe) {
  ends_ = std::make_unique<OpenEnds>(snap, on_globe);
  joined_ = snapped_ = 0;
}

inline int32_t PolylinePartsReader::meet(const double* pos) {
  if (!ends_) return -1;
  bool snapped = false;
  const int32_t idx = ends_->take(pos, &snapped);
  if (idx >= 0) ++joined_;
  if (snapped) ++snapped_;
  return idx;
}

int32_t PolylinePartsReader::next_event() {
  if (v_count == -1) return -1;
  if (state_ == State::kDrain) {  // the source may be gone by now
    if (drain_at_ == drained_.size()) return TQ_END;
    final_idx = drained_[drain_at_++];
    return TQ_FINALIZED;
  }
  if (!has_source()) return -1;
  for (;;) {
    if (state_ == State::kSegment) {
      check_segment_count(l_count);
      l_count++;
      const bool last = next_point_ == part_starts_[static_cast<std::size_t>(part_) + 1];
      l_idx[0] = prev_idx_;
      l_idx[1] = cur_idx_;
      l_final[0] = prev_final_;
      // The part's last point stays open unless it met an open end.
      l_final[1] = last && (!ends_ || end_idx_ >= 0);
      if (last) {
        ++part_;
        state_ = State::kPartStart;
      } else {
        prev_idx_ = cur_idx_;
        prev_final_ = true;  // an interior vertex: never used again
        state_ = State::kVertex;
      }
      return TQ_LINE;
    }
    if (state_ == State::kPartStart) {
      while (part_ < num_parts_ && part_starts_[static_cast<std::size_t>(part_) + 1] -
                                           part_starts_[static_cast<std::size_t>(part_)] <
                                       2)
        ++part_;
      if (part_ >= num_parts_) {
        if (load_parts()) {
          part_ = 0;
          continue;
        }
        if (!ends_) return TQ_END;
        ends_->drain(drained_);
        drain_at_ = 0;
        state_ = State::kDrain;
        return next_event();
      }
      const int32_t first = part_starts_[static_cast<std::size_t>(part_)];
      const int32_t end = part_starts_[static_cast<std::size_t>(part_) + 1];
      const double* p = points_.data() + 3 * static_cast<std::size_t>(first);
      const double* q = points_.data() + 3 * static_cast<std::size_t>(end - 1);
      const bool single = end - first == 2;
      if (ends_) ends_->prefetch(q);
      const int32_t met = meet(p);
      // A single segment never meets itself: its end is looked up before
      // its start is open.
      if (single) end_idx_ = meet(q);
      next_point_ = first + 1;
      if (met >= 0) {
        prev_idx_ = met;
        prev_final_ = true;  // the second end at that vertex
      } else {
        check_vertex_count(v_count);
        prev_idx_ = v_idx = v_count++;
        prev_final_ = !ends_;
        if (ends_) ends_->add(p, prev_idx_);
      }
      if (!single) end_idx_ = meet(q);
      state_ = State::kVertex;
      if (met < 0) {
        v_pos[0] = p[0];
        v_pos[1] = p[1];
        v_pos[2] = p[2];
        if (has_m) set_m(first);
        return TQ_VERTEX;
      }
    }
    // kVertex: the far end of the next segment.
    const bool last = next_point_ + 1 == part_starts_[static_cast<std::size_t>(part_) + 1];
    const double* p = points_.data() + 3 * static_cast<std::size_t>(next_point_++);
    state_ = State::kSegment;
    if (last && end_idx_ >= 0) {
      cur_idx_ = end_idx_;
      continue;
    }
    check_vertex_count(v_count);
    cur_idx_ = v_idx = v_count++;
    if (last && ends_) ends_->add(p, cur_idx_);
    v_pos[0] = p[0];
    v_pos[1] = p[1];
    v_pos[2] = p[2];
    if (has_m) set_m(next_point_ - 1);
    return TQ_VERTEX;
  }
}

int32_t PolylinePartsReader::next_part() {
  // Parts within a part's events, joined ends and counts near their limit
  // go event by event.
  if (ends_ || state_ != State::kPartStart || v_count == -1 || !has_source()) return next_event();
  for (;;) {
    while (part_ < num_parts_ && part_starts_[static_cast<std::size_t>(part_) + 1] -
                                         part_starts_[static_cast<std::size_t>(part_)] <
                                     2)
      ++part_;
    if (part_ < num_parts_) break;
    if (!load_parts()) return TQ_END;
    part_ = 0;
  }
  const int32_t first = part_starts_[static_cast<std::size_t>(part_)];
  const int32_t n = part_starts_[static_cast<std::size_t>(part_) + 1] - first;
  if (v_count > INT32_MAX - n || l_count > INT32_MAX - (n - 1)) return next_event();
  ++part_;
  part_pos = points_.data() + 3 * static_cast<std::size_t>(first);
  part_m = has_m ? measures_.data() + first : nullptr;
  part_first = v_count;
  part_count = n;
  v_count += n;
  l_count += n - 1;
  const double* last = part_pos + 3 * static_cast<std::size_t>(n - 1);
  v_idx = v_count - 1;
  v_pos[0] = last[0];
  v_pos[1] = last[1];
  v_pos[2] = last[2];
  if (has_m) {
    for (int32_t i = 0; i < n && !m_seen; ++i)
      if (part_m[i] != 0) m_seen = true;
    v_m = part_m[n - 1];
  }
  l_idx[0] = v_count - 2;
  l_idx[1] = v_count - 1;
  l_final[0] = l_final[1] = true;
  return TQ_PART;
}
