#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

#include "stream/comment_list.h"

class AttributeRows;

enum : int32_t {
  TQ_END = 0,
  TQ_VERTEX = 1,
  TQ_LINE = 2,
  TQ_FINALIZED = 3,
  TQ_CELL = 4,
  TQ_PART = 5  // in batches only (TQreader::next_events)
};

// One element of a batch (TQreader::next_events) with the fields it names:
// TQ_VERTEX: idx[0], pos and m as v_idx, v_pos and v_m; TQ_LINE: idx and
// final as l_idx and l_final; TQ_FINALIZED, TQ_CELL: idx[0] as final_idx,
// cell_idx; a negative type: an element that could not be read.
// TQ_PART is a whole polyline of new vertices: idx[1] (at least 2) points
// from index idx[0] on, at `points` (x, y, z each, as pos) with `measures`
// (one each, where the reader has M), valid until the next batch. It
// stands for the events V0 V1 L V2 L ... of its points, in which every
// segment finalizes its first vertex and the last segment both.
struct TQevent {
  int32_t type;
  int32_t idx[2];
  bool final[2];
  double pos[3];
  double m;
  const double* points;
  const double* measures;
};

// Abstract source of a line stream. Open while v_count != -1.
class TQreader {
 public:
  TQreader() = default;
  TQreader(const TQreader&) = delete;
  TQreader& operator=(const TQreader&) = delete;
  virtual ~TQreader();  // warns if still open

  virtual bool compute_bounding_box();
  virtual int32_t next_event() = 0;  // negative: element unreadable
  virtual int32_t next_event_explicit() = 0;
  // The next 1 to `max` (at least 1) events at once, as next_event() would
  // give them one by one, or whole parts (TQ_PART) for their events; 0 at
  // TQ_END. row, v_absolute and has_m are the same for all of them; they
  // are counted, and the event fields are left as the last of them would
  // leave them. An event that may read on or say something (a message)
  // comes first in its batch, so that it comes where next_event() would
  // bring it. This one: each event alone, through next_event().
  virtual int32_t next_events(TQevent* out, int32_t max);
  // The event `type` as the fields describe it (`type` from next_event()).
  void describe(int32_t type, TQevent* out) const;
  // A position as read, made absolute (offset_d added where v_pos is
  // relative to it); false when there is no offset_d.
  virtual bool get_pos_d(double out[3], const double in[3]);
  // Features read of a layer's count (-1: unknown), for the progress line
  // of inputs whose bytes say little; false when the reader counts none.
  virtual bool read_fraction(int64_t* /*done*/, int64_t* /*total*/) const { return false; }
  virtual void close(bool close_file);

  // An event leaves the fields it does not name unchanged.
  int32_t v_idx = -1;
  // At the precision of the format: the stream formats' floats, relative
  // to offset_d, widened exactly; the absolute doubles of formats that
  // store doubles (v_absolute).
  double v_pos[3] = {0, 0, 0};
  bool v_absolute = false;
  // The vertex's M value, where the input has M (has_m).
  double v_m = 0;
  bool has_m = false;
  // A vertex delivered so far had an M value other than 0 (a block of
  // zeros is how writers without M fill a format that must have one).
  bool m_seen = false;
  // The fields of the input's features (null: none), and the slot of the
  // row of the feature being read (-1: none).
  AttributeRows* attributes = nullptr;
  int32_t row = -1;
  int32_t l_idx[3] = {-1, -1, -1};  // [2] is decoding scratch
  bool l_final[2] = {false, false};
  int32_t final_idx = -1, cell_idx = -1;
  int32_t ncomments = 0;
  CommentList comments;
  int32_t nverts = -1, nlines = -1;    // declared; after close, read
  int32_t v_count = -1, l_count = -1;  // -1 while not open
  bool post_order = false;
  // Null when absent; point into own_* or a wrapped reader's arrays.
  double* offset_d = nullptr;
  float* bb_min_f = nullptr;
  float* bb_max_f = nullptr;

 protected:
  // Create the arrays above on first use (storage in own_*).
  void make_offset();
  void make_bounding_box();
  void add_comment(const char* text, std::size_t length);
  // Back to the event fields a freshly opened reader shows; counts to 0.
  void reset_event_fields();
  // Warns where the counts read differ from the declared ones; TQ_END.
  int32_t end_of_stream();
  // Counts read into nverts/nlines, counters back to -1 (closed).
  void close_counts();
  // The end of every close: `*stream` is closed when asked (never stdin)
  // and forgotten.
  static void release_stream(std::FILE** stream, bool close_file);
  // Both corners at the first vertex, then each coordinate widens its
  // minimum or else its maximum.
  void start_bounding_box(const float pos[3]);
  void extend_bounding_box(const float pos[3]);
  // v_pos as a float relative to offset_d: the stream formats' own value.
  void relative_pos(float out[3]) const;

  double own_offset_[3] = {0, 0, 0};
  float own_bb_min_[3] = {0, 0, 0};
  float own_bb_max_[3] = {0, 0, 0};
};
