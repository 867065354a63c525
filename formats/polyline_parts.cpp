/*
 * Turns loaded parts into events, one per call, keeping its position between calls. A part a, b, c
 * comes out as vertex a, vertex b, segment ab, vertex c, segment bc. When the parts run out,
 * load_parts is asked for more until it reports the end.
 */
#include "formats/polyline_parts.h"

#include "lines/index_limits.h"

int32_t PolylinePartsReader::next_event() {
  if (!has_source() || v_count == -1) return -1;
  for (;;) {
    if (state_ == State::kSegment) {
      check_segment_count(l_count);
      l_count++;
      l_idx[0] = v_count - 2;
      l_idx[1] = v_count - 1;
      l_final[0] = true;  // a segment's first vertex is never used again
      // next_point_ already lies past the segment's end vertex, so meeting the next part's start
      // makes this the part's last segment.
      l_final[1] = next_point_ == part_starts_[static_cast<std::size_t>(part_) + 1];
      if (l_final[1]) {
        ++part_;
        state_ = State::kPartStart;
      } else {
        state_ = State::kVertex;  // the next segment starts at this one's end
      }
      return TQ_LINE;
    }
    if (state_ == State::kPartStart) {
      while (part_ < num_parts_ && part_starts_[static_cast<std::size_t>(part_) + 1] -
                                           part_starts_[static_cast<std::size_t>(part_)] <
                                       2)
        ++part_;
      if (part_ >= num_parts_) {
        if (!load_parts()) return TQ_END;
        part_ = 0;
        // Goes round again: the new record may itself hold only short parts.
        continue;
      }
      next_point_ = part_starts_[static_cast<std::size_t>(part_)];
    }
    check_vertex_count(v_count);
    const double* p = points_.data() + 3 * static_cast<std::size_t>(next_point_++);
    v_pos[0] = p[0];
    v_pos[1] = p[1];
    v_pos[2] = p[2];
    if (has_m) {
      v_m = measures_[static_cast<std::size_t>(next_point_ - 1)];
      if (v_m != 0) m_seen = true;
    }
    v_idx = v_count++;
    state_ = state_ == State::kPartStart ? State::kVertex : State::kSegment;
    return TQ_VERTEX;
  }
}
