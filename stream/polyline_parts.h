#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/grow.h"
#include "stream/open_ends.h"
#include "stream/tqreader.h"

// The event side of readers whose input arrives as polylines of their own
// vertices (shapefile records, GDAL features): each part of what the reader
// loaded becomes its vertices and segments in pre-order, every vertex
// finalized by the last segment that uses it. A part of fewer than two
// points has no segment and yields nothing.
//
// Joining (join_ends): a part's end that meets an open end of a part read
// before (or its own start) is that vertex, finalized by this part's
// segment; an end that meets none stays open, held in OpenEnds, until
// another end meets it or the input ends, where the open ends are
// finalized in the order they were read. Two ends make a vertex: a third
// end at the same point opens it again. A part of two points never meets
// its own start.
class PolylinePartsReader : public TQreader {
 public:
  int32_t next_event() final;
  int32_t next_event_explicit() final { return next_event(); }
  // Without joining, every part is a polyline of its own: whole parts
  // (TQ_PART); with joining, its events. A batch ends where the next
  // record would be loaded.
  int32_t next_events(TQevent* out, int32_t max) final;

  // Joins ends from now on; `snap` > 0 lets ends within it meet. Call
  // after open, before the first event.
  // `on_globe`: positions are longitude/latitude and `snap` is in metres.
  void join_ends(double snap, bool on_globe);
  // Ends joined to an open end so far, and of them those at another
  // position.
  int64_t joined_ends() const { return joined_; }
  int64_t snapped_ends() const { return snapped_; }

 protected:
  // Whether there is a source to read (an open stream, layer); without
  // one, what is loaded is the last of the input.
  virtual bool has_source() const = 0;
  // Loads the next record's parts into part_starts_ and points_ (through
  // add_points/ end_part or directly); false at the end of the input.
  virtual bool load_parts() = 0;

  // Back to "no parts loaded", as after open.
  void clear_parts() {
    num_parts_ = part_ = next_point_ = 0;
    state_ = State::kPartStart;
    if (ends_) ends_->clear();
    drained_.clear();
    drain_at_ = 0;
    joined_ = snapped_ = 0;
  }
  // Room for `n` more parts' starts and `n` points past `first`, grown by
  // doubling; the pointers stay valid until the next call.
  template <class T>
  static T* room_for(GrowVector<T>& table, std::size_t n) {
    if (table.size() < n) table.resize(n > 2 * table.size() ? n : 2 * table.size());
    return table.data();
  }

  // Part k runs over points [part_starts_[k], part_starts_[k + 1]).
  GrowVector<int32_t> part_starts_;
  int32_t num_parts_ = 0;
  GrowVector<double> points_;    // x, y, z, absolute (v_absolute)
  GrowVector<double> measures_;  // one M per point, when has_m

 private:
  enum class State { kPartStart, kVertex, kSegment, kDrain };
  // 1 to `max` next events into `out`, 0 at the end; each sets the event
  // fields as it is made.
  int32_t decode(TQevent* out, int32_t max);
  // The next record loaded, or the drain of the ends still open started;
  // false at the end.
  bool load_more();
  // Whether what is loaded (the ends still open, when draining) has an
  // event left; then loaded_event puts it into *e, returning its type.
  bool has_event() {
    if (state_ == State::kDrain) return drain_at_ < drained_.size();
    return state_ != State::kPartStart || find_part();
  }
  int32_t loaded_event(TQevent* e);
  // The steps of a part's events: its first point (of a part found), the
  // far end of a segment, the segment.
  int32_t start_part(TQevent* e);
  int32_t far_vertex(TQevent* e);
  int32_t segment(TQevent* e);
  // Whole parts of the loaded record (loading the next one first when it
  // is used up).
  int32_t next_parts(TQevent* out, int32_t max);
  // m_seen when one of `count` M values is not 0.
  void note_measures(const double* m, int32_t count);
  // Point `point` as the next vertex; its index.
  int32_t new_vertex(int32_t point, TQevent* e);
  // Where part `part_` starts and ends (exclusive), and a point's x.
  int32_t part_begin() const { return part_starts_[static_cast<std::size_t>(part_)]; }
  int32_t part_end() const { return part_starts_[static_cast<std::size_t>(part_) + 1]; }
  const double* point(int32_t point) const {
    return points_.data() + 3 * static_cast<std::size_t>(point);
  }
  // Past the parts of fewer than two points; false when none is left.
  bool find_part() {
    while (part_ < num_parts_ && part_end() - part_begin() < 2) ++part_;
    return part_ < num_parts_;
  }
  // The open end `pos` meets, -1 when none (always without joining).
  int32_t meet(const double* pos);
  int32_t part_ = 0, next_point_ = 0;
  State state_ = State::kPartStart;
  // The segment being built: its first vertex, whether this segment
  // finalizes it, and its second vertex.
  int32_t prev_idx_ = -1, cur_idx_ = -1;
  bool prev_final_ = true;
  int32_t end_idx_ = -1;            // the open end the part's last point meets, or -1
  std::unique_ptr<OpenEnds> ends_;  // null: no joining
  GrowVector<int32_t> drained_;     // ends still open at the end of input
  std::size_t drain_at_ = 0;
  int64_t joined_ = 0;
  int64_t snapped_ = 0;
};
