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
  TQevent e;
  return decode(&e, 1) == 0 ? TQ_END : e.type;
}

int32_t PolylinePartsReader::next_events(TQevent* out, int32_t max) {
  if (!ends_ && state_ == State::kPartStart && v_count != -1) return next_parts(out, max);
  return decode(out, max);
}

// Only the first event may load a record or start the drain (and say
// something); near a count's limit an event goes alone, so that the
// limit's message comes where next_event() would bring it.
[[gnu::always_inline]] inline int32_t PolylinePartsReader::decode(TQevent* out, int32_t max) {
  if (v_count == -1) {
    out->type = -1;
    return 1;
  }
  const int32_t room = v_count > INT32_MAX - max || l_count > INT32_MAX - max ? 1 : max;
  int32_t n = 0;
  do {
    if (!has_event()) {
      if (n > 0 || !load_more()) break;
      continue;
    }
    loaded_event(&out[n++]);
  } while (n < room);
  return n;
}

[[gnu::always_inline]] inline bool PolylinePartsReader::load_more() {
  if (state_ == State::kDrain) return false;  // the source may be gone by now
  if (has_source() && load_parts()) {
    part_ = 0;
    return true;
  }
  if (!ends_) return false;
  ends_->drain(drained_);
  drain_at_ = 0;
  state_ = State::kDrain;
  return true;
}

[[gnu::always_inline]] inline int32_t PolylinePartsReader::loaded_event(TQevent* e) {
  switch (state_) {
    case State::kSegment:
      return segment(e);
    case State::kVertex:
      return far_vertex(e);
    case State::kDrain:
      e->type = TQ_FINALIZED;
      e->idx[0] = final_idx = drained_[drain_at_++];
      return TQ_FINALIZED;
    case State::kPartStart:
      break;
  }
  return start_part(e);
}

[[gnu::always_inline]] inline int32_t PolylinePartsReader::new_vertex(int32_t point_idx,
                                                                      TQevent* e) {
  check_vertex_count(v_count);
  const double* p = point(point_idx);
  e->type = TQ_VERTEX;
  e->idx[0] = v_idx = v_count++;
  e->pos[0] = v_pos[0] = p[0];
  e->pos[1] = v_pos[1] = p[1];
  e->pos[2] = v_pos[2] = p[2];
  if (has_m) {
    e->m = v_m = measures_[static_cast<std::size_t>(point_idx)];
    if (v_m != 0) m_seen = true;
  }
  return v_idx;
}

[[gnu::always_inline]] inline int32_t PolylinePartsReader::start_part(TQevent* e) {
  const int32_t first = part_begin();
  const int32_t end = part_end();
  const double* p = point(first);
  const double* q = point(end - 1);
  const bool single = end - first == 2;
  if (ends_) ends_->prefetch(q);
  const int32_t met = meet(p);
  // A single segment never meets itself: its end is looked up before its
  // start is open.
  if (single) end_idx_ = meet(q);
  next_point_ = first + 1;
  state_ = State::kVertex;
  if (met >= 0) {
    prev_idx_ = met;
    prev_final_ = true;  // the second end at that vertex
    if (!single) end_idx_ = meet(q);
    return far_vertex(e);
  }
  prev_idx_ = new_vertex(first, e);
  prev_final_ = !ends_;
  if (ends_) ends_->add(p, prev_idx_);
  if (!single) end_idx_ = meet(q);
  return TQ_VERTEX;
}

// The far end of the next segment.
[[gnu::always_inline]] inline int32_t PolylinePartsReader::far_vertex(TQevent* e) {
  const bool last = next_point_ + 1 == part_end();
  const int32_t at = next_point_++;
  state_ = State::kSegment;
  if (last && end_idx_ >= 0) {
    cur_idx_ = end_idx_;
    return segment(e);
  }
  cur_idx_ = new_vertex(at, e);
  if (last && ends_) ends_->add(point(at), cur_idx_);
  return TQ_VERTEX;
}

[[gnu::always_inline]] inline int32_t PolylinePartsReader::segment(TQevent* e) {
  check_segment_count(l_count);
  l_count++;
  const bool last = next_point_ == part_end();
  e->type = TQ_LINE;
  e->idx[0] = l_idx[0] = prev_idx_;
  e->idx[1] = l_idx[1] = cur_idx_;
  e->final[0] = l_final[0] = prev_final_;
  // The part's last point stays open unless it met an open end.
  e->final[1] = l_final[1] = last && (!ends_ || end_idx_ >= 0);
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

void PolylinePartsReader::note_measures(const double* m, int32_t count) {
  for (int32_t i = 0; i < count && !m_seen; ++i)
    if (m[i] != 0) m_seen = true;
}

int32_t PolylinePartsReader::next_parts(TQevent* out, int32_t max) {
  int32_t n = 0;
  while (n < max) {
    if (!find_part()) {
      if (n > 0) break;  // a record loads first in its batch
      if (!has_source() || !load_parts()) return 0;
      part_ = 0;
      continue;
    }
    const int32_t first = part_begin();
    const int32_t count = part_end() - first;
    // Counts near their limit go event by event.
    if (v_count > INT32_MAX - count || l_count > INT32_MAX - (count - 1)) {
      if (n > 0) break;
      return TQreader::next_events(out, max);
    }
    TQevent& e = out[n++];
    e.type = TQ_PART;
    e.idx[0] = v_count;
    e.idx[1] = count;
    e.points = point(first);
    e.measures = has_m ? measures_.data() + first : nullptr;
    if (has_m && !m_seen) note_measures(e.measures, count);
    v_count += count;
    l_count += count - 1;
    ++part_;
  }
  // The fields as the last part's last vertex and segment left them.
  const TQevent& e = out[n - 1];
  const double* last = e.points + 3 * static_cast<std::size_t>(e.idx[1] - 1);
  v_idx = v_count - 1;
  v_pos[0] = last[0];
  v_pos[1] = last[1];
  v_pos[2] = last[2];
  if (has_m) v_m = e.measures[e.idx[1] - 1];
  l_idx[0] = v_count - 2;
  l_idx[1] = v_count - 1;
  l_final[0] = l_final[1] = true;
  return n;
}
