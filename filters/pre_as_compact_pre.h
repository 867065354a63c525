#pragma once
#include <cstdint>
#include <memory>

#include "stream/index_table.h"
#include "stream/line_queue.h"
#include "stream/record_pool.h"
#include "stream/tqreader.h"

struct OrderLine;

// One per vertex event; back to its pool when its last segment goes out.
struct OrderVertex {
  double pos[3];                     // as the wrapped reader gave it
  double m = 0;                      // its M value (has_m)
  int32_t out_idx = -1;              // output index, -1 until first delivered
  OrderLine* latest_line = nullptr;  // most recent segment using it
};

// One per segment read and not yet delivered.
struct OrderLine {
  OrderVertex* verts[2];
  int32_t nresolved = 0;  // ends known to be or not be the last use; ready at 2
  int32_t row = -1;       // the wrapped reader's row, held while the segment waits
};

// Wraps a pre-order reader and delivers its stream in compact pre-order:
// each vertex just before its first segment, renumbered by first use, and
// finalized by the flag of its last segment. Segments wait until both ends
// are decided, so a stream that finalizes late holds its segments here.
class PreAsCompactPre : public TQreader {
 public:
  PreAsCompactPre();
  ~PreAsCompactPre() override;  // deletes the wrapped reader

  // A filter bound to `reader`; a reader it would refuse (null,
  // post-order) comes back as it is.
  static std::unique_ptr<TQreader> wrap(std::unique_ptr<TQreader> reader);

  // Takes `reader` over; false for a null or post-order one, which is
  // destroyed (check post_order first, or use wrap).
  bool open(std::unique_ptr<TQreader> reader);
  int32_t next_event() override;
  int32_t next_event_explicit() override;
  void close(bool close_file) override;

  // Vertex and line records currently taken from the pools (for tests).
  std::size_t records_in_use() const { return vertex_pool_.in_use() + line_pool_.in_use(); }

 private:
  int32_t read_input_event();  // >0 go on, 0 end of input
  void line_event();
  void resolve_one(OrderLine* line);
  void hand_on(OrderLine* line);
  int32_t take_next_segment();
  void release_containers();

  std::unique_ptr<TQreader> reader_;
  RecordPool<OrderVertex> vertex_pool_;
  RecordPool<OrderLine> line_pool_;
  // Vertices that later events may still name, by input index.
  std::unique_ptr<IndexTable<OrderVertex>> table_;
  std::unique_ptr<LineQueue<OrderLine>> waiting_;  // null after end of input
  std::unique_ptr<LineQueue<OrderLine>> output_;

  // What the segment taken last still has to deliver.
  int32_t seg_idx_[2] = {-1, -1};
  bool seg_final_[2] = {false, false};
  double seg_pos_[2][3] = {};
  double seg_m_[2] = {0, 0};
  int32_t seg_row_ = -1;           // held until the next segment is taken
  int pending_verts_[2] = {0, 0};  // ends whose vertex event is due
  int npending_verts_ = 0, next_pending_vert_ = 0;
  bool segment_pending_ = false;
  int pending_finals_[2] = {0, 0};  // ends finalized, for next_event_explicit
  int npending_finals_ = 0, next_pending_final_ = 0;
};
