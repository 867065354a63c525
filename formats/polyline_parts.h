#pragma once
#include <cstddef>
#include <cstdint>

#include "lines/grow.h"
#include "lines/tqreader.h"

// The event side of readers whose input arrives as polylines of their own
// vertices (shapefile records, GDAL features): each part of what the reader
// loaded becomes its vertices and segments in pre-order, every vertex
// finalized by the last segment that uses it. A part of fewer than two
// points has no segment and yields nothing.
class PolylinePartsReader : public TQreader {
 public:
  int32_t next_event() final;
  int32_t next_event_explicit() final { return next_event(); }

 protected:
  // Whether there is a source to read (an open stream, layer).
  virtual bool has_source() const = 0;
  // Loads the next record's parts into part_starts_ and points_ (through
  // add_points/ end_part or directly); false at the end of the input.
  virtual bool load_parts() = 0;

  // Back to "no parts loaded", as after open.
  void clear_parts() {
    num_parts_ = part_ = next_point_ = 0;
    state_ = State::kPartStart;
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
  GrowVector<double> points_;  // x, y, z, absolute (v_absolute)
  GrowVector<double> measures_;  // one M per point, when has_m

 private:
  enum class State { kPartStart, kVertex, kSegment };
  int32_t part_ = 0, next_point_ = 0;
  State state_ = State::kPartStart;
};
