#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/grow.h"
#include "stream/open_ends.h"
#include "stream/spill_file.h"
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
//
// Waiting (wait_for_ends): a part whose two ends meet nothing when it is
// read gives its events only once one of its ends is met, just before the
// events that name it, or at the end of the input, just before its first
// end is finalized; its indices are the ones it would have had. Until
// then its points wait here, past a budget in a scratch file, instead of
// as an undecided component in the cleaner and an open piece in the
// writer. The components, their segments and their decisions stay the
// same; only the interleaving of unconnected components' events changes.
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
  // Lets parts whose ends meet nothing wait (see above), for writers of
  // whole polylines, which write the same whatever the interleaving.
  // Call after join_ends, before the first event.
  void wait_for_ends(bool wait) { wait_ = wait && ends_; }
  // Bytes of waiting points held in memory before the oldest move to the
  // scratch file.
  static constexpr std::size_t kWaitBudget = std::size_t{4} << 20;
  void set_wait_budget(std::size_t bytes) { wait_budget_ = bytes; }
  // Parts waiting now, and points moved to the scratch file so far.
  std::size_t parts_waiting() const { return waiting_.size() - waiting_done_; }
  int64_t points_spilled() const { return wait_spilled_; }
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
    waiting_.clear();
    waiting_done_ = 0;
    held_.clear();
    replay_n_ = replay_k_ = replay_i_ = 0;
    replay_line_ = false;
    wait_spill_.clear();
    spilled_waiting_ = 0;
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
  // From loaded_event(), start_part(), segment(): no event was made (a
  // part held, or woken parts to go first).
  static constexpr int32_t kNone = INT32_MIN;
  // The next vertex counted (v_idx), and point `point` as its event.
  int32_t count_vertex();
  void vertex_event(int32_t point, TQevent* e);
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
  // A part whose events wait for one of its ends to be met.
  struct Waiting {
    int32_t first;  // the index of its first point; its last is first + count - 1
    int32_t count;
    int32_t row;
    bool spilled;  // at: a byte offset in wait_spill_; else a point in held_
    bool done;     // its events have gone out
    int64_t at;
  };
  // Doubles per waiting point: x, y, z and, with has_m, M.
  std::size_t stride() const { return has_m ? 4 : 3; }
  // Holds the current part (points [first, end), its first vertex
  // entered, open as `first_end` in ends_) instead of giving its events;
  // false when its indices would not fit.
  bool hold(int32_t first, int32_t end, uint32_t first_end);
  // Forgets the parts done; with `spill`, moves the oldest waiting points
  // in memory to the scratch file.
  void compact_waiting(bool spill);
  // Queues the waiting part that `idx` is an end of (if any) to give its
  // events next; whether there was one.
  bool wake(int32_t idx);
  // The next event of the parts woken; TQ_END when they are all out.
  int32_t replay_event();
  // Whether the part replayed has given its last event.
  bool replayed_part() const {
    return replay_k_ < replay_n_ && replay_i_ == replay_parts_[replay_k_].count && !replay_line_;
  }
  // The open end `pos` meets, -1 when none (always without joining);
  // `*waits`: it is the end of a part that waits.
  int32_t meet(const double* pos, bool* waits);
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

  bool wait_ = false;
  std::size_t wait_budget_ = kWaitBudget;
  GrowVector<Waiting> waiting_;  // by first index; done ones until compacted
  std::size_t waiting_done_ = 0;
  GrowVector<double> held_;  // the points of waiting parts in memory, in stream order
  SpillFile wait_spill_;
  int64_t wait_spilled_ = 0;
  std::size_t spilled_waiting_ = 0;  // parts in wait_spill_ not read back yet
  Waiting replay_parts_[2] = {};     // woken by one part's two ends at most
  int replay_n_ = 0, replay_k_ = 0;
  int32_t replay_i_ = 0;  // the next point of replay_parts_[replay_k_]
  bool replay_line_ = false;
  int32_t replay_row_ = -1;    // the reader's row while a replay runs
  GrowVector<double> replay_;  // the points of the part replayed
};
