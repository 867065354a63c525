#pragma once
#include <cstddef>
#include <cstdint>

#include "stream/attributes.h"
#include "stream/index_table.h"
#include "stream/tqreader.h"
#include "stream/tqwriter.h"

class Progress;

// Length of one segment from absolute coordinates (for lon/lat data: the
// geodesic length in metres). `ctx` is the pointer given with it.
using SegmentLength = double (*)(const double a[3], const double b[3], void* ctx);

// What the cleaner decided so far. A component counts once, when it is
// decided: when its last vertex is finalized, or at finish(), where a
// component that has qualified counts as kept and any other as removed.
// Lengths are in the measure of the length threshold.
struct CleanStats {
  int64_t kept_polylines = 0, polylines = 0;
  int64_t kept_segments = 0, segments = 0;
  double kept_length = 0, length = 0;
  // Components whose length is not a finite number (a coordinate that is
  // NaN or infinite): counted with length 0, so that the totals stay
  // numbers; those of them kept apart.
  int64_t unmeasured = 0, unmeasured_kept = 0;
};

// Streaming component cleaner: groups the segments of a pre-order stream
// into connected components as they pass and writes a component only once
// it qualifies (enough segments and/or enough length). A component whose
// vertices are all finalized before that is dropped, or written to the
// removed writer when there is one.
// Memory follows the open front: vertices until finalized and no longer
// named by a held segment, components until their last vertex is final.
class Cleaner {
 public:
  // `min_segments` 0 and `min_length` 0 mean "criterion not set".
  // `removed`, when not null, receives every component that does not
  // qualify.
  Cleaner(TQwriter* writer, int32_t min_segments, double min_length, TQwriter* removed = nullptr);
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;
  ~Cleaner();  // finishes, so both writers must still be open

  // Measures segments with `length` instead of their planar length; it is
  // given positions plus `offset` (null: the positions are absolute).
  // Planar lengths are summed in double from the positions as read.
  // Call before the first event.
  void set_segment_length(SegmentLength length, void* ctx, const double* offset);

  // Components carry the row of the feature their first segment came
  // from (the reader's `row`) and hold it in `rows` until decided; the
  // writers are told each segment's row (l_row). Call before the first
  // event.
  void set_attributes(AttributeRows* rows) { rows_ = rows; }

  // False: nobody reads the stats' lengths, so a segment is measured only
  // while its length can still decide (a length threshold, a component not
  // qualified yet); the decisions stay the same, the stats' lengths do not
  // mean anything then. Call before the first event.
  void set_lengths_wanted(bool wanted) { lengths_wanted_ = wanted; }

  // A batch of events from reader.next_events, with the reader whose
  // fields hold what is the same for all of them (row, v_absolute, has_m).
  void handle_events(const TQevent* events, int32_t n, const TQreader& reader);
  // One event from reader.next_event, whose fields carry its data.
  void handle(int32_t event, const TQreader& reader);
  // End of input: decides everything still held. Writes nothing more to
  // the writer; components that have not qualified go to the removed
  // writer without inventing finalizations.
  void finish();

  const CleanStats& stats() const { return stats_; }

  // Records currently taken from the process-wide pools (for tests).
  static std::size_t records_in_use();

  struct VertexRecord;
  struct ComponentRecord;
  struct PendingSegment;

 private:
  struct Recent;
  void on_vertex(int32_t idx, const double pos[3], double m);
  void on_line(const int32_t idx[2], const bool final[2]);
  void on_finalized(int32_t idx);
  void on_part(const TQevent& part);

  template <bool kMeasured>
  void take_events(const TQevent* events, int32_t n);
  bool extend_chain(const TQevent& vertex, const TQevent& line);
  VertexRecord* lookup(int32_t idx);
  VertexRecord* unlist(int32_t idx);
  std::size_t entered_count() const;
  void review_staging();
  void stage(int32_t idx, VertexRecord* v);
  void unstage(Recent* s);
  void unstage_all();
  void finalize_end(ComponentRecord* c, VertexRecord* v, int32_t idx);
  ComponentRecord* join(VertexRecord* v0, VertexRecord* v1);
  ComponentRecord* merge(ComponentRecord* c0, ComponentRecord* c1);
  bool passes(int64_t nsegments, double length) const;
  double measure(const double a[3], const double b[3]) const;
  double given_length(const double a[3], const double b[3]) const;
  void flush(ComponentRecord* c, TQwriter* writer);
  void discard(ComponentRecord* c);
  void drop(ComponentRecord* c);
  void count(int64_t nsegments, double length, bool kept);
  void hold(ComponentRecord* c, VertexRecord* v0, VertexRecord* v1);
  void unlink_live(ComponentRecord* c, VertexRecord* v);
  void free_vertex(VertexRecord* v);
  int32_t out_index(VertexRecord* v, TQwriter* writer) const;
  void free_component(ComponentRecord* c);

  TQwriter* writer_;
  TQwriter* removed_;
  int32_t min_segments_;
  double min_length_;  // 0: not set
  SegmentLength length_fn_ = nullptr;
  void* length_ctx_ = nullptr;
  double offset_[3] = {0, 0, 0};
  bool absolute_ = false;  // the reader's v_absolute
  bool measured_ = false;  // the reader's has_m
  AttributeRows* rows_ = nullptr;
  int32_t row_ = -1;  // the reader's row at the current batch
  IndexTable<VertexRecord> table_;
  // Direct-mapped window over the table for recently entered or found
  // vertices: indices arrive nearly in order, so most segment ends are
  // found here without probing. Each entry is also in `table_`.
  struct Recent {
    int32_t key;
    VertexRecord* v;  // null: empty
  };
  static constexpr std::size_t kRecent = 256;
  Recent recent_[kRecent] = {};
  // The two vertices entered last, older first, while not yet in `table_`
  // (null: none): a chain's vertex is finalized by the segment after its
  // own and so never costs a hash insert and removal. They count toward the
  // table's doubling when entered and go in in entry order, so the table
  // holds what it would hold had each gone in when entered (see IndexTable)
  // and finish() drains it in the same order.
  Recent staged_[2] = {};
  std::size_t nstaged_ = 0;  // of them not null
  bool staging_ = true;
  static constexpr int32_t kWindow = 4096;  // vertices entered between reviews
  static constexpr int32_t kWindowsOff = 16;
  int32_t window_entered_ = 0, window_unstaged_ = 0, windows_off_ = 0;
  bool entered_any_ = false;
  int32_t max_entered_ = 0;  // the largest index entered (entered_any_)
  CleanStats stats_;
  bool finished_ = false;
  bool lengths_wanted_ = true;
};

// "kept ... of ... polylines ..." unless `quiet`, then the warning that
// nothing was kept of a non-empty input, which `quiet` does not silence.
// The summary line; `tail` (as "; 'x.shp' was not replaced") is added to it.
void print_summary(const CleanStats& stats, bool quiet, const char* tail = "");

// Settings of one cleaning pass beyond the two writers.
struct CleanOptions {
  int32_t min_segments = 0;
  double min_length = 0;
  TQwriter* removed = nullptr;             // null: removed components vanish
  SegmentLength segment_length = nullptr;  // null: planar length
  bool lengths_wanted = true;              // false: the stats' lengths go unread
  void* segment_length_ctx = nullptr;
  // Redrawn while the events pass, erased at the end; the bytes read are
  // the position of `progress_fd` (-1: unknown).
  Progress* progress = nullptr;
  int progress_fd = -1;
};

// The run's middle: hands both writers the reader's offset and bounding
// box, then cleans every event of `reader` into `writer` until TQ_END,
// erases the progress line and returns what was decided.
CleanStats clean_stream(TQreader* reader, TQwriter* writer, const CleanOptions& options);
