#include "cleaner/cleaner.h"

#include <cinttypes>
#include <cmath>

#include "io/messages.h"
#include "io/progress.h"
#include "stream/attributes.h"
#include "stream/record_pool.h"
#include "stream/ring_splice.h"

struct Cleaner::VertexRecord {
  VertexRecord* next;  // ring of the component's live vertices
  VertexRecord* prev;
  ComponentRecord* component;  // null until a segment names the vertex
  int32_t out_idx;             // -1 until written
  // Negative while live: -1 minus the references held. Finalizing takes
  // the complement, so a finalized vertex counts its held references up
  // from 0 and is freed when the last one is released.
  int32_t pending;
  double pos[3];  // as the reader gave it
  double m;       // its M value (has_m)
};

struct Cleaner::ComponentRecord {
  int64_t nsegments;      // all its segments, also those after qualifying
  double length;          // their summed length (planar: z ignored)
  PendingSegment* first;  // held segments, in arrival order
  PendingSegment* last;
  bool qualified;  // a qualified component holds no segments
  bool removed;    // decided at finish() without qualifying; holds nothing
  int32_t nlive;   // vertices not yet finalized
  int32_t row;     // the row of the feature of its first segment; -1 none
  VertexRecord* ring;
};

struct Cleaner::PendingSegment {
  PendingSegment* next;
  VertexRecord* end[2];
};

namespace {
// Process-wide, at namespace scope so that the hot paths reach them
// without the guard of a function-local static.
RecordPool<Cleaner::VertexRecord> g_vertex_pool(512, "malloc for vertex buffer failed\n");
RecordPool<Cleaner::ComponentRecord> g_component_pool(512, "malloc for component buffer failed\n");
RecordPool<Cleaner::PendingSegment> g_segment_pool(512, "malloc for line buffer failed\n");
inline RecordPool<Cleaner::VertexRecord>& vertex_pool() { return g_vertex_pool; }
inline RecordPool<Cleaner::ComponentRecord>& component_pool() { return g_component_pool; }
inline RecordPool<Cleaner::PendingSegment>& segment_pool() { return g_segment_pool; }

// One held reference released; true when it was the last one of a
// finalized vertex. A segment whose ends are one vertex holds two.
bool release(Cleaner::VertexRecord* v, int32_t refs) {
  if (v->pending == refs) return true;
  v->pending += v->pending < 0 ? refs : -refs;
  return false;
}
}  // namespace

Cleaner::Cleaner(TQwriter* writer, int32_t min_segments, double min_length, TQwriter* removed)
    : writer_(writer), removed_(removed), min_segments_(min_segments), min_length_(min_length) {}

Cleaner::~Cleaner() { finish(); }

void Cleaner::set_segment_length(SegmentLength length, void* ctx, const double* offset) {
  length_fn_ = length;
  length_ctx_ = ctx;
  for (int k = 0; k < 3; ++k) offset_[k] = offset ? offset[k] : 0.0;
}

std::size_t Cleaner::records_in_use() {
  return vertex_pool().in_use() + component_pool().in_use() + segment_pool().in_use();
}

void Cleaner::handle(int32_t event, const TQreader& reader) {
  TQevent e;
  reader.describe(event, &e);
  handle_events(&e, 1, reader);
}

void Cleaner::handle_events(const TQevent* events, int32_t n, const TQreader& reader) {
  absolute_ = reader.v_absolute;
  measured_ = reader.has_m;
  row_ = reader.row;
  if (measured_)
    take_events<true>(events, n);
  else
    take_events<false>(events, n);
}

// Without M (kMeasured false) the events' m is never read: a reader
// without M need not fill it. Chains are extended in place only without M.
template <bool kMeasured>
inline void Cleaner::take_events(const TQevent* events, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const TQevent& e = events[i];
    switch (e.type) {
      case TQ_VERTEX:
        if (!kMeasured && staging_ && i + 1 < n && events[i + 1].type == TQ_LINE &&
            extend_chain(e, events[i + 1])) {
          ++i;
          break;
        }
        on_vertex(e.idx[0], e.pos, kMeasured ? e.m : 0.0);
        break;
      case TQ_LINE:
        on_line(e.idx, e.final);
        break;
      case TQ_FINALIZED:
        on_finalized(e.idx[0]);
        break;
      case TQ_PART:
        on_part(e);
        break;
      default:  // cells and unreadable elements
        break;
    }
  }
}

[[gnu::always_inline]] inline void Cleaner::on_vertex(int32_t idx, const double pos[3], double m) {
  VertexRecord* v = vertex_pool().take();
  v->out_idx = -1;
  v->pending = -1;
  for (int k = 0; k < 3; ++k) v->pos[k] = pos[k];
  v->m = m;
  if (++window_entered_ == kWindow) review_staging();
  if (staging_) {
    stage(idx, v);
    return;
  }
  if (!table_.insert(idx, v)) {
    vertex_pool().give(v);  // the earlier vertex stays
    return;
  }
  recent_[static_cast<uint32_t>(idx) & (kRecent - 1)] = Recent{idx, v};
  if (!entered_any_ || idx > max_entered_) {
    entered_any_ = true;
    max_entered_ = idx;
  }
}

void Cleaner::stage(int32_t idx, VertexRecord* v) {
  // An insert doubles the table first, whether the index is taken or not.
  if ((entered_count() + 1) * 2 > table_.capacity()) {
    unstage_all();
    table_.make_room();
  }
  // Indices mostly grow: only one not above every index entered can be
  // taken already.
  if (entered_any_ && idx <= max_entered_) {
    if ((staged_[0].key == idx && staged_[0].v) || (staged_[1].key == idx && staged_[1].v) ||
        table_.find(idx)) {
      vertex_pool().give(v);  // the earlier vertex stays
      return;
    }
  } else {
    entered_any_ = true;
    max_entered_ = idx;
  }
  if (staged_[1].v) {
    if (staged_[0].v) unstage(&staged_[0]);
    staged_[0] = staged_[1];
  }
  staged_[1] = Recent{idx, v};
  ++nstaged_;
}

// Vertices held in the table or staged for it.
inline std::size_t Cleaner::entered_count() const { return table_.size() + nstaged_; }

// Staging pays where most staged vertices are finalized before they would
// go into the table (chains); elsewhere it is switched off, and tried again
// every so often.
void Cleaner::review_staging() {
  if (staging_) {
    if (window_unstaged_ * 2 > kWindow) {
      unstage_all();
      staging_ = false;
      windows_off_ = 0;
    }
  } else if (++windows_off_ == kWindowsOff) {
    staging_ = true;
  }
  window_entered_ = window_unstaged_ = 0;
}

inline void Cleaner::unstage(Recent* s) {
  ++window_unstaged_;
  table_.insert(s->key, s->v);
  recent_[static_cast<uint32_t>(s->key) & (kRecent - 1)] = *s;
  s->v = nullptr;
  --nstaged_;
}

void Cleaner::unstage_all() {
  if (staged_[0].v) unstage(&staged_[0]);
  if (staged_[1].v) unstage(&staged_[1]);
}

inline Cleaner::VertexRecord* Cleaner::lookup(int32_t idx) {
  if (nstaged_ != 0) {
    if (staged_[1].key == idx && staged_[1].v) return staged_[1].v;
    if (staged_[0].key == idx && staged_[0].v) return staged_[0].v;
  }
  Recent& e = recent_[static_cast<uint32_t>(idx) & (kRecent - 1)];
  if (e.v && e.key == idx) return e.v;
  VertexRecord* v = table_.find(idx);
  if (!v) fatal(kExitData, "FATAL ERROR: vertex not in hash\n");
  e = Recent{idx, v};
  return v;
}

// Takes a vertex out of the table (null when absent).
inline Cleaner::VertexRecord* Cleaner::unlist(int32_t idx) {
  for (Recent& s : staged_) {
    if (nstaged_ != 0 && s.key == idx && s.v) {
      VertexRecord* v = s.v;
      s.v = nullptr;
      --nstaged_;
      return v;
    }
  }
  Recent& e = recent_[static_cast<uint32_t>(idx) & (kRecent - 1)];
  if (e.key == idx) e.v = nullptr;
  return table_.remove(idx);
}

void Cleaner::free_vertex(VertexRecord* v) { vertex_pool().give(v); }

// Rows of components decided at finish() stay with the reader's rows until
// the run ends: the writers may still hold those polylines open.
void Cleaner::free_component(ComponentRecord* c) {
  if (rows_ && !finished_) rows_->release(c->row);
  component_pool().give(c);
}

inline void Cleaner::unlink_live(ComponentRecord* c, VertexRecord* v) {
  if (c->nlive == 0) return;
  if (c->ring == v) c->ring = v->next;
  v->prev->next = v->next;
  v->next->prev = v->prev;
}

namespace {}  // namespace

// A vertex belongs to one component, and a component goes to one writer,
// so one output index serves for either. Each position goes out at the
// precision it came in: a relative float as that float, an absolute
// double as that double.
inline int32_t Cleaner::out_index(VertexRecord* v, TQwriter* writer) const {
  if (v->out_idx == -1) {
    v->out_idx = writer->v_count;
    if (measured_) {
      writer->write_vertex_m(v->pos, v->m);
    } else if (absolute_) {
      writer->write_vertex(v->pos);
    } else {
      const float rel[3] = {static_cast<float>(v->pos[0]), static_cast<float>(v->pos[1]),
                            static_cast<float>(v->pos[2])};
      writer->write_vertex(rel);
    }
  }
  return v->out_idx;
}

inline bool Cleaner::passes(int64_t nsegments, double length) const {
  if (min_segments_ != 0 && nsegments < min_segments_) return false;
  if (min_length_ != 0 && !(length >= min_length_)) return false;
  return true;
}

double Cleaner::given_length(const double p0[3], const double p1[3]) const {
  double a[3], b[3];
  for (int k = 0; k < 3; ++k) {
    a[k] = offset_[k] + p0[k];
    b[k] = offset_[k] + p1[k];
  }
  return length_fn_(a, b, length_ctx_);
}

// Measured before the join so that the square root overlaps its work.
inline double Cleaner::measure(const double a[3], const double b[3]) const {
  if (length_fn_) return given_length(a, b);
  const double dx = a[0] - b[0];
  const double dy = a[1] - b[1];
  return std::sqrt(dx * dx + dy * dy);
}

void Cleaner::count(int64_t nsegments, double length, bool kept) {
  stats_.polylines++;
  stats_.segments += nsegments;
  // A NaN or infinite coordinate leaves the length unknown (a length
  // threshold removes it): it counts as 0, so no total becomes NaN.
  if (!std::isfinite(length)) {
    stats_.unmeasured++;
    if (kept) stats_.unmeasured_kept++;
    length = 0;
  }
  stats_.length += length;
  if (!kept) return;
  stats_.kept_polylines++;
  stats_.kept_segments += nsegments;
  stats_.kept_length += length;
}

// Writes the held segments to `writer` as they would have been written
// had the component qualified now.
void Cleaner::flush(ComponentRecord* c, TQwriter* writer) {
  writer->l_row = c->row;
  PendingSegment* s = c->first;
  while (s) {
    int idx[2];
    bool fin[2];
    if (s->end[0] == s->end[1]) {
      VertexRecord* v = s->end[0];
      idx[0] = idx[1] = out_index(v, writer);
      fin[0] = fin[1] = release(v, 2);
      if (fin[0]) free_vertex(v);
    } else {
      for (int i = 0; i < 2; ++i) {
        VertexRecord* v = s->end[i];
        idx[i] = out_index(v, writer);
        fin[i] = release(v, 1);
        if (fin[i]) free_vertex(v);
      }
    }
    writer->write_line(idx, fin);
    PendingSegment* next = s->next;
    segment_pool().give(s);
    s = next;
  }
  c->first = c->last = nullptr;
  c->qualified = true;
}

void Cleaner::discard(ComponentRecord* c) {
  PendingSegment* s = c->first;
  while (s) {
    if (s->end[0] == s->end[1]) {
      if (release(s->end[0], 2)) free_vertex(s->end[0]);
    } else {
      for (VertexRecord* v : s->end)
        if (release(v, 1)) free_vertex(v);
    }
    PendingSegment* next = s->next;
    segment_pool().give(s);
    s = next;
  }
  c->first = c->last = nullptr;
}

// Releases the held segments of a component that did not qualify,
// through the removed writer when there is one.
void Cleaner::drop(ComponentRecord* c) {
  if (removed_)
    flush(c, removed_);
  else
    discard(c);
}

void Cleaner::hold(ComponentRecord* c, VertexRecord* v0, VertexRecord* v1) {
  PendingSegment* s = segment_pool().take();
  s->end[0] = v0;
  s->end[1] = v1;
  if (c->last)
    c->last->next = s;
  else
    c->first = s;
  c->last = s;
}

Cleaner::ComponentRecord* Cleaner::merge(ComponentRecord* c0, ComponentRecord* c1) {
  ComponentRecord* keep = c0->nlive < c1->nlive ? c1 : c0;
  ComponentRecord* gone = keep == c0 ? c1 : c0;
  keep->nsegments += gone->nsegments;
  keep->length += gone->length;
  if (gone->first) {
    if (keep->first)
      keep->last->next = gone->first;
    else
      keep->first = gone->first;
    keep->last = gone->last;
  }
  keep->qualified = keep->qualified && gone->qualified;
  // The joined polyline carries the row of the part read first.
  if (rows_ && gone->row >= 0 &&
      (keep->row < 0 || rows_->serial(gone->row) < rows_->serial(keep->row))) {
    const int32_t row = keep->row;
    keep->row = gone->row;
    gone->row = row;
  }
  // Re-point the smaller ring, then splice the two rings into one.
  VertexRecord* v = gone->ring;
  do {
    v->component = keep;
    v = v->next;
  } while (v != gone->ring);
  splice_ring_after<VertexRecord, &VertexRecord::next, &VertexRecord::prev>(keep->ring, gone->ring);
  keep->nlive += gone->nlive;
  free_component(gone);
  return keep;
}

// A segment's final flag: the vertex leaves the table and the live ring.
inline void Cleaner::finalize_end(ComponentRecord* c, VertexRecord* v, int32_t idx) {
  unlist(idx);
  c->nlive--;
  unlink_live(c, v);
  v->pending = ~v->pending;
}

inline Cleaner::ComponentRecord* Cleaner::join(VertexRecord* v0, VertexRecord* v1) {
  ComponentRecord* c0 = v0->component;
  ComponentRecord* c1 = v1->component;
  if (!c0 && !c1) {
    ComponentRecord* c = component_pool().take();
    c->qualified = false;
    c->row = row_;
    if (rows_) rows_->acquire(row_);
    c->ring = v0;
    v0->component = c;
    if (v0 == v1) {
      c->nlive = 1;
      v0->next = v0->prev = v0;
    } else {
      c->nlive = 2;
      v1->component = c;
      v0->next = v0->prev = v1;
      v1->next = v1->prev = v0;
    }
    return c;
  }
  if (!c0 || !c1) {
    ComponentRecord* c = c0 ? c0 : c1;
    VertexRecord* v = c0 ? v1 : v0;
    VertexRecord* r = c->ring;
    v->component = c;
    v->next = r->next;
    v->prev = r;
    r->next->prev = v;
    r->next = v;
    c->nlive++;
    return c;
  }
  return c0 == c1 ? c0 : merge(c0, c1);
}

inline void Cleaner::on_line(const int32_t l_idx[2], const bool l_final[2]) {
  VertexRecord* v[2];
  v[0] = lookup(l_idx[0]);
  v[1] = lookup(l_idx[1]);
  double length = lengths_wanted_ ? measure(v[0]->pos, v[1]->pos) : 0.0;
  const bool loop = v[0] == v[1];
  bool fin[2] = {l_final[0], l_final[1]};
  if (loop) fin[0] = fin[1] = fin[0] || fin[1];
  v[0]->pending--;
  v[1]->pending--;
  ComponentRecord* c = join(v[0], v[1]);
  if (fin[0]) finalize_end(c, v[0], l_idx[0]);
  if (fin[1] && !loop) finalize_end(c, v[1], l_idx[1]);
  // A qualified component's length decides only where it joins one that
  // has not qualified: then it passes unless NaN, and the square of a
  // planar length is NaN exactly when the length is.
  if (!lengths_wanted_ && min_length_ != 0) {
    const double* a = v[0]->pos;
    const double* b = v[1]->pos;
    length = c->qualified && !length_fn_
                 ? (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1])
                 : measure(a, b);
  }
  c->nsegments++;
  c->length += length;
  if (!c->qualified && passes(c->nsegments, c->length)) flush(c, writer_);
  if (c->qualified) {
    int idx[2];
    writer_->l_row = c->row;
    idx[0] = out_index(v[0], writer_);
    idx[1] = out_index(v[1], writer_);
    writer_->write_line(idx, fin);
    if (fin[0]) free_vertex(v[0]);
    if (fin[1] && !loop) free_vertex(v[1]);
    if (c->nlive == 0) {
      count(c->nsegments, c->length, true);
      free_component(c);
    }
    return;
  }
  if (c->nlive > 0) {
    hold(c, v[0], v[1]);
    return;
  }
  // Complete without qualifying: dropped, this segment last.
  count(c->nsegments, c->length, false);
  if (removed_) {
    hold(c, v[0], v[1]);
    flush(c, removed_);  // frees both ends at their last use
  } else {
    discard(c);
    free_vertex(v[0]);
    if (!loop) free_vertex(v[1]);
  }
  free_component(c);
}

// A vertex without M and the segment that goes on to it from the last vertex
// entered, finalizing that one, in a component that has qualified: the
// segment is written at once and the finalized vertex's record becomes the
// new vertex's, in the staging slot, the component's ring and its count of
// live vertices, with the fields the two events would have left. False,
// with nothing done, for anything else.
inline bool Cleaner::extend_chain(const TQevent& vertex, const TQevent& line) {
  const int32_t idx = vertex.idx[0];
  Recent& s = staged_[1];
  if (line.idx[1] != idx || !line.final[0] || line.final[1] || !s.v || s.key != line.idx[0] ||
      idx <= max_entered_)
    return false;
  VertexRecord* v = s.v;
  ComponentRecord* c = v->component;
  if (!c || !c->qualified || v->out_idx == -1 || (entered_count() + 1) * 2 > table_.capacity())
    return false;
  // As on_line measures a segment of a qualified component.
  double length = 0;
  if (lengths_wanted_ || (min_length_ != 0 && length_fn_)) {
    length = measure(v->pos, vertex.pos);
  } else if (min_length_ != 0) {
    const double dx = v->pos[0] - vertex.pos[0];
    const double dy = v->pos[1] - vertex.pos[1];
    length = dx * dx + dy * dy;
  }
  max_entered_ = idx;
  s.key = idx;
  int out[2];
  out[0] = v->out_idx;
  v->out_idx = -1;
  v->pending = -2;  // entered, then named by the segment
  for (int k = 0; k < 3; ++k) v->pos[k] = vertex.pos[k];
  v->m = 0.0;
  c->nsegments++;
  c->length += length;
  writer_->l_row = c->row;
  out[1] = out_index(v, writer_);
  const bool fin[2] = {true, false};
  writer_->write_line(out, fin);
  return true;
}

void Cleaner::on_finalized(int32_t idx) {
  VertexRecord* v = unlist(idx);
  if (!v) fatal(kExitData, "FATAL ERROR: vertex %d not in hash\n", idx);
  ComponentRecord* c = v->component;
  if (!c) {
    free_vertex(v);
    return;
  }
  if (c->nlive == 1) {
    count(c->nsegments, c->length, c->qualified);
    if (c->qualified) {
      writer_->write_finalized(v->out_idx);
      free_vertex(v);
    } else {
      // Final before the release, so its last held segment says so.
      v->pending = ~v->pending;
      drop(c);
    }
    free_component(c);
    return;
  }
  c->nlive--;
  unlink_live(c, v);
  if (c->qualified) {
    writer_->write_finalized(v->out_idx);
    free_vertex(v);
  } else {
    v->pending = ~v->pending;
  }
}

// A whole part is a component of its own, decided at its last segment
// exactly as its segments one by one would decide it: qualified at the
// first count and sum of lengths that pass, the length summed in order.
void Cleaner::on_part(const TQevent& part) {
  const int32_t n = part.idx[1];
  const double* pos = part.points;
  double length = 0;
  bool qualified = false;
  if (!lengths_wanted_ && min_length_ == 0) {
    qualified = passes(n - 1, 0);  // the count only grows
  } else {
    // Each segment may decide until the part qualifies; then only the sum
    // goes on, where it is read.
    int32_t i = 1;
    for (; i < n && !qualified; ++i) {
      length +=
          measure(pos + 3 * static_cast<std::size_t>(i - 1), pos + 3 * static_cast<std::size_t>(i));
      qualified = passes(i, length);
    }
    if (lengths_wanted_)
      for (; i < n; ++i)
        length += measure(pos + 3 * static_cast<std::size_t>(i - 1),
                          pos + 3 * static_cast<std::size_t>(i));
  }
  count(n - 1, length, qualified);
  TQwriter* to = qualified ? writer_ : removed_;
  if (!to) return;
  if (rows_) rows_->acquire(row_);
  to->l_row = row_;
  to->write_part(pos, measured_ ? part.measures : nullptr, n, !measured_ && !absolute_);
  if (rows_) rows_->release(row_);
}

void Cleaner::finish() {
  if (finished_) return;
  finished_ = true;
  unstage_all();
  for (Recent& e : recent_) e.v = nullptr;
  // Vertices the input never finalized stay unfinalized: nothing more
  // goes to the writer. A component that has not qualified is decided
  // removed at the first of its live vertices taken here; its held
  // segments go out then, and its live vertices are freed as they come.
  while (VertexRecord* v = table_.take_any()) {
    ComponentRecord* c = v->component;
    if (!c) {
      free_vertex(v);
      continue;
    }
    if (!c->qualified) {
      count(c->nsegments, c->length, false);
      drop(c);
      c->qualified = c->removed = true;
    }
    free_vertex(v);
    if (--c->nlive == 0) {
      if (!c->removed) count(c->nsegments, c->length, true);
      free_component(c);
    }
  }
}

void print_summary(const CleanStats& s, bool quiet, const char* tail) {
  if (!quiet)
    message("kept %" PRId64 " of %" PRId64 " polylines (%" PRId64 " of %" PRId64
            " segments, %.6g of %.6g units of length)%s\n",
            s.kept_polylines, s.polylines, s.kept_segments, s.segments, s.kept_length, s.length,
            tail);
  if (s.unmeasured > 0)
    message("WARNING: %" PRId64 " polylines have a coordinate that is not a finite number (%" PRId64
            " removed, %" PRId64 " kept): their length counts as 0\n",
            s.unmeasured, s.unmeasured - s.unmeasured_kept, s.unmeasured_kept);
  if (s.polylines > 0 && s.kept_polylines == 0) message("WARNING: every polyline was removed\n");
}

namespace {
// Events decoded at a time: a tqb block; with or without a progress line,
// every reader goes this one way.
constexpr int32_t kBatchEvents = 32;

// What a batch counts on the progress line's clock: a whole part is a
// feature, which can take long to write, and counts as many events.
int progress_calls(const TQevent* batch, int32_t n) {
  constexpr int kPartCalls = Progress::kCallsPerCheck / Progress::kPartsPerCheck;
  int calls = 0;
  for (int32_t i = 0; i < n; ++i) calls += batch[i].type == TQ_PART ? kPartCalls : 1;
  return calls;
}

void draw_progress(Progress& progress, const TQreader& reader, const Cleaner& cleaner,
                   const CleanOptions& options) {
  ProgressPoint point;
  point.bytes_read = fd_position(options.progress_fd);
  point.kept = cleaner.stats().kept_polylines;
  // A GDAL input's features say more than bytes GDAL reads unseen.
  if (!reader.read_fraction(&point.features_read, &point.features_total)) point.features_read = -1;
  progress.draw(point);
}
}  // namespace

CleanStats clean_stream(TQreader* reader, TQwriter* writer, const CleanOptions& options) {
  Cleaner cleaner(writer, options.min_segments, options.min_length, options.removed);
  cleaner.set_attributes(reader->attributes);
  cleaner.set_lengths_wanted(options.lengths_wanted);
  if (options.segment_length)
    cleaner.set_segment_length(options.segment_length, options.segment_length_ctx,
                               reader->v_absolute ? nullptr : reader->offset_d);
  for (TQwriter* w : {writer, options.removed}) {
    if (!w) continue;
    if (reader->attributes) w->set_attributes(reader->attributes);
    if (reader->offset_d) w->set_offset(reader->offset_d);
    if (reader->bb_min_f && reader->bb_max_f)
      w->set_bounding_box(reader->bb_min_f, reader->bb_max_f);
  }
  Progress* progress = options.progress;
  TQevent batch[kBatchEvents];
  for (int32_t n; (n = reader->next_events(batch, kBatchEvents)) > 0;) {
    cleaner.handle_events(batch, n, *reader);
    if (progress && progress->due(progress_calls(batch, n)))
      draw_progress(*progress, *reader, cleaner, options);
  }
  if (progress) progress->finish();
  cleaner.finish();
  return cleaner.stats();
}
