#include "stream/polyline_parts.h"

#include <algorithm>
#include <cstring>

#include "io/messages.h"
#include "stream/attributes.h"
#include "stream/index_limits.h"

void PolylinePartsReader::join_ends(double snap, bool on_globe) {
  ends_ = std::make_unique<OpenEnds>(snap, on_globe);
  joined_ = snapped_ = 0;
}

inline int32_t PolylinePartsReader::meet(const double* pos, bool* waits) {
  *waits = false;
  if (!ends_) return -1;
  bool snapped = false;
  const int32_t idx = ends_->take(pos, &snapped, waits);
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
    if (replay_n_ != 0) {
      // Woken parts go first, each in batches of its own: it carries its
      // own row, released once its last segment is handled.
      if (n > 0) break;
      for (int32_t event; (event = replay_event()) != TQ_END;) {
        describe(event, &out[n++]);
        if (n == room || replayed_part()) return n;
      }
      continue;
    }
    if (!has_event()) {
      if (n > 0 || !load_more()) break;
      continue;
    }
    if (loaded_event(&out[n]) != kNone) ++n;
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
      // A waiting part gives its events before its first end is finalized.
      if (parts_waiting() != 0 && wake(drained_[drain_at_])) return kNone;
      e->type = TQ_FINALIZED;
      e->idx[0] = final_idx = drained_[drain_at_++];
      return TQ_FINALIZED;
    case State::kPartStart:
      break;
  }
  return start_part(e);
}

[[gnu::always_inline]] inline int32_t PolylinePartsReader::count_vertex() {
  check_vertex_count(v_count);
  return v_idx = v_count++;
}

[[gnu::always_inline]] inline void PolylinePartsReader::vertex_event(int32_t point_idx,
                                                                     TQevent* e) {
  const double* p = point(point_idx);
  e->type = TQ_VERTEX;
  e->idx[0] = v_idx;
  e->pos[0] = v_pos[0] = p[0];
  e->pos[1] = v_pos[1] = p[1];
  e->pos[2] = v_pos[2] = p[2];
  if (has_m) {
    e->m = v_m = measures_[static_cast<std::size_t>(point_idx)];
    if (v_m != 0) m_seen = true;
  }
}

[[gnu::always_inline]] inline int32_t PolylinePartsReader::start_part(TQevent* e) {
  const int32_t first = part_begin();
  const int32_t end = part_end();
  const double* p = point(first);
  const double* q = point(end - 1);
  const bool single = end - first == 2;
  if (ends_) ends_->prefetch(q);
  bool met_waits, end_waits = false;
  uint32_t first_end = 0;
  const int32_t met = meet(p, &met_waits);
  // A single segment never meets itself: its end is looked up before its
  // start is open.
  if (single) end_idx_ = meet(q, &end_waits);
  next_point_ = first + 1;
  if (met >= 0) {
    prev_idx_ = met;
    prev_final_ = true;  // the second end at that vertex
  } else {
    prev_idx_ = count_vertex();
    prev_final_ = !ends_;
    if (ends_) first_end = ends_->add(p, prev_idx_);
  }
  if (!single) end_idx_ = meet(q, &end_waits);
  if (met < 0 && end_idx_ < 0 && wait_ && hold(first, end, first_end)) {
    ++part_;
    return kNone;
  }
  if (met_waits) wake(met);  // before this part's first segment
  if (end_waits) wake(end_idx_);
  state_ = State::kVertex;
  if (met >= 0) return far_vertex(e);
  vertex_event(first, e);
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
  cur_idx_ = count_vertex();
  vertex_event(at, e);
  if (last && ends_) ends_->add(point(at), cur_idx_);
  return TQ_VERTEX;
}

[[gnu::always_inline]] inline int32_t PolylinePartsReader::segment(TQevent* e) {
  if (replay_n_ != 0) return kNone;  // the parts it names go first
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

bool PolylinePartsReader::hold(int32_t first, int32_t end, uint32_t first_end) {
  const int32_t n = end - first;
  if (v_count > INT32_MAX - (n - 1)) return false;
  const double* q = points_.data() + 3 * static_cast<std::size_t>(end - 1);
  const int32_t last = v_count + n - 2;
  v_count = last + 1;
  ends_->mark(first_end);
  ends_->mark(ends_->add(q, last));
  if (has_m)
    for (int32_t i = first; i < end && !m_seen; ++i)
      if (measures_[static_cast<std::size_t>(i)] != 0) m_seen = true;
  const std::size_t k = stride();
  if ((held_.size() + k * static_cast<std::size_t>(n)) * sizeof(double) > wait_budget_)
    compact_waiting(true);
  Waiting w{};
  w.first = prev_idx_;
  w.count = n;
  w.row = row;
  w.at = static_cast<int64_t>(held_.size() / k);
  for (int32_t i = first; i < end; ++i) {
    const double* p = points_.data() + 3 * static_cast<std::size_t>(i);
    held_.insert(held_.end(), p, p + 3);
    if (has_m) held_.push_back(measures_[static_cast<std::size_t>(i)]);
  }
  if (attributes) attributes->acquire(row);
  waiting_.push_back(w);
  return true;
}

// Parts done give up their records and their room in memory; with
// `spill`, the older half of the points in memory goes to the scratch
// file first. The rest moves down, in order.
void PolylinePartsReader::compact_waiting(bool spill) {
  const std::size_t k = stride();
  const int64_t half = spill ? static_cast<int64_t>(held_.size() / k / 2) : 0;
  std::size_t kept = 0;  // doubles kept in memory, moved down
  std::size_t out = 0;   // records kept
  for (Waiting& w : waiting_) {
    if (w.done) continue;
    if (!w.spilled) {
      const double* p = held_.data() + k * static_cast<std::size_t>(w.at);
      const std::size_t n = k * static_cast<std::size_t>(w.count);
      if (w.at < half) {
        const int64_t at = wait_spill_.append(p, n * sizeof(double));
        if (at < 0)
          fatal(kExitData, "ERROR: cannot keep the pieces whose ends are open\n  %s\n",
                wait_spill_.error().c_str());
        w.at = at;
        w.spilled = true;
        wait_spilled_ += w.count;
        ++spilled_waiting_;
      } else {
        std::memmove(held_.data() + kept, p, n * sizeof(double));
        w.at = static_cast<int64_t>(kept / k);
        kept += n;
      }
    }
    waiting_[out++] = w;
  }
  held_.resize(kept);
  waiting_.resize(out);
  waiting_done_ = 0;
}

bool PolylinePartsReader::wake(int32_t idx) {
  // The last part that starts at or before idx.
  auto it = std::upper_bound(waiting_.begin(), waiting_.end(), idx,
                             [](int32_t i, const Waiting& w) { return i < w.first; });
  if (it == waiting_.begin()) return false;
  Waiting& w = *--it;
  if (w.done || (idx != w.first && idx != w.first + w.count - 1)) return false;
  w.done = true;
  ++waiting_done_;
  // Unconnected parts go out in the order they were read.
  replay_parts_[replay_n_++] = w;
  if (replay_n_ == 2 && replay_parts_[0].first > replay_parts_[1].first)
    std::swap(replay_parts_[0], replay_parts_[1]);
  return true;
}

int32_t PolylinePartsReader::replay_event() {
  const std::size_t k = stride();
  for (;;) {
    if (replay_k_ == replay_n_) {
      row = replay_row_;
      replay_n_ = replay_k_ = 0;
      if (waiting_done_ > 64 && waiting_done_ * 2 > waiting_.size()) compact_waiting(false);
      return TQ_END;
    }
    const Waiting& w = replay_parts_[replay_k_];
    if (replay_i_ == 0 && !replay_line_) {  // its points, out of memory or the file
      if (replay_k_ == 0) replay_row_ = row;
      const std::size_t n = k * static_cast<std::size_t>(w.count);
      if (replay_.size() < n) replay_.resize(n);
      if (!w.spilled)
        std::memcpy(replay_.data(), held_.data() + k * static_cast<std::size_t>(w.at),
                    n * sizeof(double));
      else if (!wait_spill_.read(w.at, replay_.data(), n * sizeof(double)))
        fatal(kExitData, "ERROR: cannot keep the pieces whose ends are open\n  %s\n",
              wait_spill_.error().c_str());
      if (w.spilled && --spilled_waiting_ == 0) wait_spill_.clear();  // all read back
      row = w.row;
    }
    if (replay_line_) {  // the segment to the vertex given last
      replay_line_ = false;
      check_segment_count(l_count);
      l_count++;
      l_idx[0] = w.first + replay_i_ - 2;
      l_idx[1] = w.first + replay_i_ - 1;
      l_final[0] = replay_i_ > 2;  // the part's first vertex stays open
      l_final[1] = false;
      return TQ_LINE;
    }
    if (replay_i_ < w.count) {
      const double* p = replay_.data() + k * static_cast<std::size_t>(replay_i_);
      v_idx = w.first + replay_i_;
      v_pos[0] = p[0];
      v_pos[1] = p[1];
      v_pos[2] = p[2];
      if (has_m) v_m = p[3];
      replay_line_ = replay_i_ > 0;
      ++replay_i_;
      return TQ_VERTEX;
    }
    // Its last segment is handled: the cleaner holds its row if it needs it.
    if (attributes) attributes->release(w.row);
    replay_i_ = 0;
    ++replay_k_;
  }
}
