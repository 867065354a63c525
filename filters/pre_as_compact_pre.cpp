/*
 * Input is pulled on demand, one event at a time, until a segment can be delivered. Vertices go
 * into table_ and segments into waiting_ in reading order. An end is settled by a later use of its
 * vertex, by finalization or by the end of input, and a settled segment moves to output_ without
 * overtaking earlier ones. take_next_segment copies one segment into the seg_ fields, from which
 * next_event hands out the vertices not yet delivered and then the segment. open must come first;
 * after close, next_event reports the end.
 */
#include "filters/pre_as_compact_pre.h"

#include <cstring>
#include <utility>

#include "io/messages.h"
#include "stream/attributes.h"
#include "stream/index_limits.h"

namespace {
constexpr std::size_t kFirstVertexBlock = 1024;
constexpr std::size_t kFirstLineBlock = 2048;
constexpr std::size_t kExpectedVertices = 100;
}  // namespace

PreAsCompactPre::PreAsCompactPre()
    : vertex_pool_(kFirstVertexBlock, "FATAL ERROR: malloc for vertex buffer failed\n"),
      line_pool_(kFirstLineBlock, "FATAL ERROR: malloc for line buffer failed\n") {}

PreAsCompactPre::~PreAsCompactPre() {
  // The arrays belong to the wrapped reader.
  offset_d = nullptr;
  bb_min_f = nullptr;
  bb_max_f = nullptr;
  reader_.reset();
}

std::unique_ptr<TQreader> PreAsCompactPre::wrap(std::unique_ptr<TQreader> reader) {
  // open takes its reader by value and would destroy a refused one, so the same test is made here
  // first.
  if (!reader || reader->post_order) return reader;
  auto filter = std::make_unique<PreAsCompactPre>();
  filter->open(std::move(reader));
  return filter;
}

bool PreAsCompactPre::open(std::unique_ptr<TQreader> reader) {
  if (!reader || reader->post_order) return false;
  reader_ = std::move(reader);
  nverts = reader_->nverts;
  nlines = reader_->nlines;
  v_count = 0;
  l_count = 0;
  offset_d = reader_->offset_d;
  v_absolute = reader_->v_absolute;
  has_m = reader_->has_m;
  attributes = reader_->attributes;
  row = seg_row_ = -1;
  bb_min_f = reader_->bb_min_f;
  bb_max_f = reader_->bb_max_f;
  table_ = std::make_unique<IndexTable<OrderVertex>>(kExpectedVertices);
  waiting_ = std::make_unique<LineQueue<OrderLine>>();
  output_ = std::make_unique<LineQueue<OrderLine>>();
  vertex_pool_.release_all();
  line_pool_.release_all();
  npending_verts_ = next_pending_vert_ = 0;
  npending_finals_ = next_pending_final_ = 0;
  segment_pending_ = false;
  return true;
}

// `line` is ready: it moves on once every segment read before it has.
void PreAsCompactPre::hand_on(OrderLine* line) {
  // A ready segment behind an unready one stays put, its count of 2 marking it. If B is ready
  // before A, nothing moves; once A is ready, the loop below sends on A and then B.
  if (waiting_->empty() || waiting_->front() != line) return;
  waiting_->drop_front();
  output_->push_back(line);
  while (!waiting_->empty() && waiting_->front()->nresolved == 2)
    output_->push_back(waiting_->pop_front());
}

void PreAsCompactPre::resolve_one(OrderLine* line) {
  // Each end is settled once, so the count reaches 2 a single time and a segment is handed on
  // once.
  if (++line->nresolved == 2) hand_on(line);
}

void PreAsCompactPre::line_event() {
  // Both ends are checked before anything changes, so a corrupt segment
  // leaves no half-built record behind. A first end flagged final is gone
  // for the second end of a loop segment.
  const int32_t* idx = reader_->l_idx;
  const bool* fin = reader_->l_final;
  OrderVertex* v0 = table_->find(idx[0]);
  OrderVertex* v1 = (idx[1] == idx[0]) ? (fin[0] ? nullptr : v0) : table_->find(idx[1]);
  if (!v0 || !v1)
    fatal(kExitData, "FATAL ERROR: line vertex not in hash. corrupt pre-order lines.\n");
  OrderLine* line = line_pool_.take();
  line->row = reader_->row;
  if (attributes) attributes->acquire(line->row);
  // Queued before its ends are examined, because two final flags below can already complete it,
  // and hand_on moves only what stands in waiting_.
  waiting_->push_back(line);
  OrderVertex* ends[2] = {v0, v1};
  for (int i = 0; i < 2; ++i) {
    OrderVertex* v = ends[i];
    line->verts[i] = v;
    // A later use answers the question for the vertex's previous segment.
    if (v->latest_line) resolve_one(v->latest_line);
    // In a loop segment the second pass finds this same line as latest_line, and so settles the
    // first end itself.
    v->latest_line = line;
    if (fin[i]) {
      // Only the table entry goes. The record must outlive it, since the waiting segment still
      // needs its position and number.
      table_->remove(idx[i]);
      resolve_one(line);
    }
  }
}

int32_t PreAsCompactPre::read_input_event() {
  if (!waiting_) return 0;
  switch (reader_->next_event()) {
    case TQ_VERTEX: {
      OrderVertex* v = vertex_pool_.take();
      std::memcpy(v->pos, reader_->v_pos, sizeof v->pos);
      v->m = reader_->v_m;
      // A repeated index keeps the first vertex.
      if (!table_->insert(reader_->v_idx, v)) vertex_pool_.give(v);
      return 1;
    }
    case TQ_LINE:
      line_event();
      return 1;
    case TQ_FINALIZED: {
      OrderVertex* v = table_->remove(reader_->final_idx);
      if (!v)
        fatal(kExitData, "FATAL ERROR: finalized vertex not in hash. corrupt pre-order mesh.\n");
      if (v->latest_line)
        resolve_one(v->latest_line);
      else
        vertex_pool_.give(v);  // never used: dropped
      return 1;
    }
    case TQ_END: {
      // A vertex with a latest_line still belongs to a queued segment and returns to the pool with
      // it, so only unused vertices are given back here.
      while (OrderVertex* v = table_->take_any())
        if (!v->latest_line) vertex_pool_.give(v);
      if (waiting_->empty()) {
        waiting_.reset();
        return 0;
      }
      // Nothing can answer for the waiting segments any more: all ready.
      if (output_->empty()) {
        // Both branches leave waiting_ null, which makes a later read_input_event return 0 without
        // touching the reader again.
        output_ = std::move(waiting_);
      } else {
        while (!waiting_->empty()) output_->push_back(waiting_->pop_front());
        waiting_.reset();
      }
      return 1;
    }
    default:  // cells and unreadable elements
      return 1;
  }
}

int32_t PreAsCompactPre::take_next_segment() {
  while (output_->empty()) {
    const int32_t r = read_input_event();
    if (r <= 0) return r;
  }
  OrderLine* line = output_->pop_front();
  // The cleaner has taken the previous segment's row by now.
  if (attributes) attributes->release(seg_row_);
  seg_row_ = line->row;
  segment_pending_ = true;
  npending_verts_ = next_pending_vert_ = 0;
  npending_finals_ = next_pending_final_ = 0;
  for (int i = 0; i < 2; ++i) {
    OrderVertex* v = line->verts[i];
    // With v_count at 7 and two new ends, these get 7 and 8. In a loop segment the second end
    // finds the number already set, so only one vertex event is due.
    if (v->out_idx == -1) {
      // Numbered ahead of delivery: stop before the number itself wraps.
      check_vertex_count(v_count);
      if (npending_verts_) check_vertex_count(v_count + 1);
      v->out_idx = v_count + npending_verts_;
      pending_verts_[npending_verts_++] = i;
    }
    seg_idx_[i] = v->out_idx;
    // Both ends are settled by now, so a latest_line that is still this segment means that no
    // later one uses the vertex.
    seg_final_[i] = v->latest_line == line;
    if (seg_final_[i]) pending_finals_[npending_finals_++] = i;
    std::memcpy(seg_pos_[i], v->pos, sizeof seg_pos_[i]);
    seg_m_[i] = v->m;
  }
  // Everything needed is copied; a loop segment's vertex goes back once.
  if (seg_final_[0]) vertex_pool_.give(line->verts[0]);
  if (seg_final_[1] && line->verts[1] != line->verts[0]) vertex_pool_.give(line->verts[1]);
  // No vertex in use points here any more: an end whose latest_line was this record has just been
  // given back.
  line_pool_.give(line);
  return 1;
}

int32_t PreAsCompactPre::next_event() {
  if (!output_) return TQ_END;  // not open
  if (next_pending_vert_ == npending_verts_ && !segment_pending_) {
    // Finalizations not fetched through next_event_explicit lapse here, so plain next_event
    // callers can ignore them.
    npending_finals_ = next_pending_final_ = 0;
    const int32_t r = take_next_segment();
    if (r <= 0) return r;
  }
  if (next_pending_vert_ < npending_verts_) {
    const int end = pending_verts_[next_pending_vert_++];
    check_vertex_count(v_count);
    v_idx = seg_idx_[end];
    std::memcpy(v_pos, seg_pos_[end], sizeof v_pos);
    v_m = seg_m_[end];
    if (v_m != 0) m_seen = true;
    v_count++;
    return TQ_VERTEX;
  }
  segment_pending_ = false;
  row = seg_row_;
  check_segment_count(l_count);
  for (int i = 0; i < 2; ++i) {
    l_idx[i] = seg_idx_[i];
    l_final[i] = seg_final_[i];
  }
  l_count++;
  return TQ_LINE;
}

int32_t PreAsCompactPre::next_event_explicit() {
  // Finalizations follow their segment: two new ends that are both final give vertex, vertex,
  // line, finalized, finalized.
  if (next_pending_vert_ == npending_verts_ && !segment_pending_ &&
      next_pending_final_ < npending_finals_) {
    final_idx = seg_idx_[pending_finals_[next_pending_final_++]];
    return TQ_FINALIZED;
  }
  return next_event();
}

void PreAsCompactPre::release_containers() {
  table_.reset();
  waiting_.reset();
  output_.reset();
  vertex_pool_.release_all();
  line_pool_.release_all();
  npending_verts_ = next_pending_vert_ = 0;
  npending_finals_ = next_pending_final_ = 0;
  segment_pending_ = false;
}

void PreAsCompactPre::close(bool close_file) {
  // The segment taken last has no successor whose arrival would release its row.
  if (attributes) attributes->release(seg_row_);
  seg_row_ = -1;
  if (reader_) reader_->close(close_file);
  release_containers();
  close_counts();
}
