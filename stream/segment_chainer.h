#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "io/grow.h"
#include "io/messages.h"
#include "stream/index_table.h"
#include "stream/record_pool.h"
#include "stream/ring_splice.h"
#include "stream/spill_file.h"

// Receives each complete polyline: `count` points in order (a ring repeats
// its first point at the end), count >= 2. The points stay valid until the
// call returns.
template <class Payload>
class PolylineSink {
 public:
  virtual void write_polyline(bool ring, const Payload* points, int32_t count) = 0;
  // The scratch file failed (`reason` says how, with its folder), once:
  // the polylines with points there are not handed on.
  virtual void spill_failed(const char* reason) = 0;

 protected:
  ~PolylineSink() = default;
};

// Process-wide free lists of point buffers, one list per capacity class
// (4, 6, 8, 12, 16, 24, ... points): a freed buffer waits for the next
// piece of its class. Pieces outgrow their buffers class by class, so the
// lists keep at most an eighth of the bytes in use (and 256 KB); the rest
// goes back to the system.
template <class Payload>
class ChainBuffers {
 public:
  static constexpr int kClasses = 62;  // the last holds more than 2^31 points

  static std::size_t capacity(int cls) {
    return static_cast<std::size_t>((cls & 1) ? 6 : 4) << (cls >> 1);
  }

  // The smallest class that holds `points`.
  static int class_for(std::size_t points) {
    int cls = 0;
    while (capacity(cls) < points) ++cls;
    return cls;
  }

  static Payload* take(int cls) {
    if (cls >= kClasses) fatal(kExitData, "malloc for vertex buffer failed\n");
    ChainBuffers& b = instance();
    const std::size_t n = capacity(cls);
    Free*& head = b.free_[cls];
    ++b.in_use_;
    b.bytes_in_use_ += n * sizeof(Payload);
    if (head) {
      Free* f = head;
      head = f->next;
      b.bytes_free_ -= n * sizeof(Payload);
      return reinterpret_cast<Payload*>(f);
    }
    void* mem = try_allocate(n, sizeof(Payload));
    if (!mem) fatal(kExitData, "malloc for vertex buffer failed\n");
    return static_cast<Payload*>(mem);
  }

  static void give(Payload* buffer, int cls) {
    ChainBuffers& b = instance();
    const std::size_t bytes = capacity(cls) * sizeof(Payload);
    --b.in_use_;
    b.bytes_in_use_ -= bytes;
    if (b.bytes_free_ + bytes > b.bytes_in_use_ / 8 + (std::size_t{256} << 10)) {
      ::operator delete(buffer);
      return;
    }
    Free* f = reinterpret_cast<Free*>(buffer);
    f->next = b.free_[cls];
    b.free_[cls] = f;
    b.bytes_free_ += bytes;
  }

  static std::size_t in_use() { return instance().in_use_; }

 private:
  struct Free {
    Free* next;
  };
  static_assert(4 * sizeof(Payload) >= sizeof(Free), "a free buffer holds its link");

  ChainBuffers() = default;
  ~ChainBuffers() {
    for (Free* head : free_)
      while (head) {
        Free* next = head->next;
        ::operator delete(head);
        head = next;
      }
  }
  static ChainBuffers& instance() {
    static ChainBuffers buffers;
    return buffers;
  }

  Free* free_[kClasses] = {};
  std::size_t in_use_ = 0, bytes_in_use_ = 0, bytes_free_ = 0;
};

// Gathers vertices and segments into connected polylines and hands each one
// to its sink the moment its last vertex is finalized, then forgets it.
//
// A vertex waits alone in its open record until its first segment. Linked
// vertices live in pieces: a piece is one path (or ring) of recorded links,
// its points contiguous in link order, and two pieces joined by a segment
// become one by copying the shorter onto the longer. A component is the set
// of pieces joined by segments; it has more than one piece only when a
// vertex refused a third link. Its root is the vertex the output starts
// from, kept as a position in its piece and the direction of its first
// link: a ring runs from the root that way round, an open chain from the
// far end against it, so the order is the one a walk over per-vertex links
// from that root would give.
//
// Long polylines can stay open until the stream ends, so the points held
// in memory follow a budget: past it, the largest pieces move their
// interior points (those far from the two ends, where a piece grows) to a
// scratch file as chunks, keeping a few points at each end. A piece is
// then its front part in memory, its chunks in order, its back part in
// memory. Joined pieces concatenate their chunk lists; a chunk read back
// reversed carries a flag instead of being rewritten. A completed
// polyline is read back whole and written as one that never left memory.
template <class Payload>
class SegmentChainer {
  struct Piece;
  struct Component;

  // Points in the scratch file, stored first to last.
  struct Chunk {
    Chunk* link[2];  // the previous and the next chunk of the piece
    int64_t at;      // byte offset in the scratch file
    int64_t count;
    bool reversed;  // the piece holds them last first
  };

  // A vertex not yet finalized.
  struct Open {
    int32_t index;  // the owner's output index
    int32_t links;  // recorded links, 0 to 2
    Piece* piece;   // null while alone
    Open* prev;     // the piece's open vertices
    Open* next;
    Payload point;  // while alone; then in the piece
  };

  struct Piece {
    Payload* buf;
    int cls;             // capacity class of buf
    std::size_t lo, hi;  // the points in memory: buf[lo, hi)
    std::size_t nfront;  // with chunks: buf[lo, lo + nfront) comes before them
    int64_t spilled;     // points in the chunks
    Chunk* chunks[2];    // the first and the last chunk; null: none
    Piece* class_prev;   // the chainer's pieces of the same class
    Piece* class_next;
    int64_t first;  // logical position of buf[lo]; stable as it grows
    Open* end[2];   // open vertex at the front / back; null otherwise
    Open* open;     // every open vertex of the piece
    Component* comp;
    Piece* member_prev;  // the pieces of comp, a ring
    Piece* member_next;
    bool ring;
  };

  struct Component {
    int32_t num_open;      // vertices not finalized yet
    int32_t num_segments;  // every segment added, also refused ones
    int32_t num_members;   // pieces
    int32_t root_dir;      // +1 or -1 toward the root's first link, 0 none
    int32_t row;           // the tag of its latest segment
    Piece* root_piece;
    int64_t root_pos;
    Piece* members;
  };

 public:
  // Bytes of point buffers past which pieces spill: enough that the ends
  // of a wide front stay in memory (10 000 open contours get 800 bytes
  // each) and that each spill writes runs of kilobytes; small enough that
  // with the writers' own buffers a run stays near 20 MB.
  static constexpr std::size_t kSpillBudget = std::size_t{8} << 20;

  explicit SegmentChainer(PolylineSink<Payload>* sink) : sink_(sink), open_(100) {}
  SegmentChainer(const SegmentChainer&) = delete;
  SegmentChainer& operator=(const SegmentChainer&) = delete;
  ~SegmentChainer() { discard(); }

  // Records and buffers of one payload type in use, over all chainers.
  static std::size_t records_in_use() {
    return open_pool().in_use() + piece_pool().in_use() + component_pool().in_use() +
           chunk_pool().in_use() + ChainBuffers<Payload>::in_use();
  }

  // The spill: past `budget` bytes of point buffers, pieces with at least
  // `min_run` points to spare move all but `keep` points at each end to
  // the scratch file.
  void set_spill(std::size_t budget, std::size_t keep = 4, std::size_t min_run = 64) {
    budget_ = spill_at_ = budget;
    keep_ = keep;
    min_run_ = min_run < 1 ? 1 : min_run;
  }
  // Bytes of the point buffers held now.
  std::size_t bytes_held() const { return held_; }
  // Points moved to the scratch file so far.
  int64_t points_spilled() const { return spilled_total_; }

  void add_vertex(int32_t index, const Payload& payload) {
    Open* v = open_pool().take();
    v->index = index;
    v->point = payload;
    open_.insert(index, v);
  }

  // `row` tags the segment's component; the polyline goes out with the
  // tag of its latest segment (row()).
  void add_segment(const int32_t idx[2], const bool final[2], int32_t row = -1) {
    // A final end leaves the table at once: one probe instead of two.
    Open* v0 = final[0] ? take(idx[0], 0) : lookup(idx[0], 0);
    if (idx[1] == idx[0]) {  // zero length: links nothing, finalizes its vertex once
      Component* c = component_of(v0);
      c->num_segments += 1;
      c->row = row;
      if (final[1] && !final[0]) open_.remove(idx[0]);
      if (final[0] || final[1]) finalized(v0);
      if (held_ > spill_at_) spill();
      return;
    }
    const int removed = final[0] ? 1 : 0;
    Open* v1 = final[1] ? take(idx[1], removed) : lookup(idx[1], removed);
    // Links are recorded on both ends or on neither: a vertex already full
    // refuses the whole segment, which still joins the components.
    const bool full0 = v0->links == 2, full1 = v1->links == 2;
    if (full0) message("WARNING: vertex %d has already two line segments\n", v0->index);
    if (full1) message("WARNING: vertex %d has already two line segments\n", v1->index);
    if (full0 || full1) {
      Component* c0 = component_of(v0);
      Component* c1 = component_of(v1);
      Component* c = c0 == c1 ? c0 : unite(c0, c1);
      c->num_segments += 1;
      c->row = row;
    } else {
      link(v0, v1)->row = row;
    }
    if (final[0]) finalized(v0);
    if (final[1]) finalized(v1);
    if (held_ > spill_at_) spill();
  }

  void finalize_vertex(int32_t index) { finalize(lookup(index)); }

  // Completes every polyline still open, in the table's order (fixed for
  // the same input).
  void flush() {
    while (Open* v = open_.take_any()) finalized(v);
  }

  std::size_t open_vertices() const { return open_.size(); }
  // The tag of the polyline being handed to the sink.
  int32_t row() const { return writing_row_; }

 private:
  static RecordPool<Open>& open_pool() {
    static RecordPool<Open> records(512, "malloc for vertex buffer failed\n");
    return records;
  }
  static RecordPool<Piece>& piece_pool() {
    static RecordPool<Piece> records(64, "malloc for vertex buffer failed\n");
    return records;
  }
  static RecordPool<Component>& component_pool() {
    static RecordPool<Component> records(64, "malloc for vertex buffer failed\n");
    return records;
  }
  static RecordPool<Chunk>& chunk_pool() {
    static RecordPool<Chunk> records(64, "malloc for vertex buffer failed\n");
    return records;
  }
  using Buffers = ChainBuffers<Payload>;

  // `removed`: entries this segment has already taken out, counted in the
  // message as still there.
  Open* lookup(int32_t index, int removed = 0) {
    Open* v = open_.find(index);
    if (!v) not_in_hash(index, removed);
    return v;
  }

  Open* take(int32_t index, int removed) {
    Open* v = open_.remove(index);
    if (!v) not_in_hash(index, removed);
    return v;
  }

  [[noreturn]] void not_in_hash(int32_t index, int removed) const {
    fatal(kExitData, "ERROR: vertex %d is not in hash (hash_size = %d)\n", index,
          static_cast<int>(open_.size()) + removed);
  }

  static std::size_t size(const Piece* p) {
    return p->hi - p->lo + static_cast<std::size_t>(p->spilled);
  }
  static int64_t last(const Piece* p) { return p->first + static_cast<int64_t>(size(p)) - 1; }

  static void attach(Piece* p, Open* v) {
    v->piece = p;
    v->prev = nullptr;
    v->next = p->open;
    if (p->open) p->open->prev = v;
    p->open = v;
  }

  static void detach(Piece* p, Open* v) {
    if (v->prev)
      v->prev->next = v->next;
    else
      p->open = v->next;
    if (v->next) v->next->prev = v->prev;
    if (p->end[0] == v) p->end[0] = nullptr;
    if (p->end[1] == v) p->end[1] = nullptr;
  }

  // Buffer bytes and class lists follow each piece's buffer.
  void track(Piece* p) {
    held_ += Buffers::capacity(p->cls) * sizeof(Payload);
    p->class_prev = nullptr;
    p->class_next = by_class_[p->cls];
    if (p->class_next) p->class_next->class_prev = p;
    by_class_[p->cls] = p;
  }

  void untrack(Piece* p) {
    held_ -= Buffers::capacity(p->cls) * sizeof(Payload);
    if (p->class_prev)
      p->class_prev->class_next = p->class_next;
    else
      by_class_[p->cls] = p->class_next;
    if (p->class_next) p->class_next->class_prev = p->class_prev;
  }

  // A lone vertex becomes a piece of one point and a component of its own.
  void make_piece(Open* v) {
    Piece* p = piece_pool().take();
    p->cls = 0;
    p->buf = Buffers::take(0);
    p->lo = Buffers::capacity(0) / 2;
    p->hi = p->lo + 1;
    p->buf[p->lo] = v->point;
    track(p);
    p->end[0] = p->end[1] = v;
    attach(p, v);
    Component* c = component_pool().take();
    c->num_open = 1;
    c->num_members = 1;
    c->root_piece = p;
    c->row = -1;
    c->members = p;
    p->comp = c;
    p->member_prev = p->member_next = p;
  }

  Component* component_of(Open* v) {
    if (!v->piece) make_piece(v);
    return v->piece->comp;
  }

  // Merges c1 into c0's component; the root stays c0's. The record with
  // fewer pieces is the one given up.
  static Component* unite(Component* c0, Component* c1) {
    Component* keep = c0->num_members >= c1->num_members ? c0 : c1;
    Component* gone = keep == c0 ? c1 : c0;
    Piece* p = gone->members;
    do {
      p->comp = keep;
      p = p->member_next;
    } while (p != gone->members);
    // The other ring goes in before keep's first member.
    splice_ring_after<Piece, &Piece::member_next, &Piece::member_prev>(keep->members->member_prev,
                                                                       gone->members);
    keep->num_members += gone->num_members;
    keep->num_open += gone->num_open;
    keep->num_segments += gone->num_segments;
    if (keep != c0) {
      keep->root_piece = c0->root_piece;
      keep->root_pos = c0->root_pos;
      keep->root_dir = c0->root_dir;
    }
    component_pool().give(gone);
    return keep;
  }

  // Makes room for k more points at the front (side 0) or the back (1).
  void reserve(Piece* p, int side, std::size_t k) {
    const std::size_t cap = Buffers::capacity(p->cls);
    if (side ? cap - p->hi >= k : p->lo >= k) return;
    const std::size_t n = p->hi - p->lo;
    const std::size_t need = n + k;
    Payload* buf = p->buf;
    int cls = p->cls;
    if (need > cap || cap - need < n / 2) {  // full enough: move to a larger class
      cls = Buffers::class_for(need + need / 4 + 2);
      buf = Buffers::take(cls);
    }
    // Most of the slack goes where the piece grows now.
    const std::size_t slack = Buffers::capacity(cls) - need;
    const std::size_t front = side ? slack / 4 : k + slack - slack / 4;
    std::memmove(buf + front, p->buf + p->lo, n * sizeof(Payload));
    const bool moved = buf != p->buf;
    if (moved) {
      untrack(p);
      Buffers::give(p->buf, p->cls);
    }
    p->buf = buf;
    p->cls = cls;
    p->lo = front;
    p->hi = front + n;
    if (moved) track(p);
  }

  // k more points in memory at side 0 or 1 of p; where they go. The
  // logical positions are the caller's.
  Payload* grow(Piece* p, int side, std::size_t k) {
    reserve(p, side, k);
    if (side) {
      p->hi += k;
      return p->buf + p->hi - k;
    }
    p->lo -= k;
    if (p->spilled) p->nfront += k;
    return p->buf + p->lo;
  }

  static void copy(Payload* dest, const Payload* src, std::size_t n, bool reversed) {
    if (reversed)
      for (std::size_t i = 0; i < n; ++i) dest[i] = src[n - 1 - i];
    else if (n)
      std::memcpy(dest, src, n * sizeof(Payload));
  }

  void free_piece(Piece* p) {
    untrack(p);
    Buffers::give(p->buf, p->cls);
    for (Chunk* k = p->chunks[0]; k;) {
      Chunk* next = k->link[1];
      live_spilled_ -= k->count;
      chunk_pool().give(k);
      k = next;
    }
    if (p->spilled && live_spilled_ == 0) spill_.clear();
    piece_pool().give(p);
  }

  void report_spill_failure() {
    if (spill_reported_) return;
    spill_reported_ = true;
    sink_->spill_failed(spill_.error().c_str());
  }

  // Writes n points as a chunk at side 0 (first) or 1 (last) of p's chunks.
  // After a failure the chunk is still counted, its points lost.
  void spill_run(Piece* p, int side, const Payload* src, std::size_t n, bool reversed) {
    if (n == 0) return;
    Chunk* k = chunk_pool().take();
    k->at = spill_.append(src, n * sizeof(Payload));
    if (k->at < 0) report_spill_failure();
    k->count = static_cast<int64_t>(n);
    k->reversed = reversed;
    Chunk*& end = p->chunks[side];
    k->link[side] = nullptr;
    k->link[1 - side] = end;
    if (end)
      end->link[side] = k;
    else
      p->chunks[1 - side] = k;
    end = k;
    p->spilled += k->count;
    live_spilled_ += k->count;
    spilled_total_ += k->count;
  }

  // s's chunks go to side 0 or 1 of a's, in reverse order when reversed.
  static void take_chunks(Piece* a, int side, Piece* s, bool reversed) {
    if (reversed) {
      for (Chunk* k = s->chunks[0]; k; k = k->link[0]) {  // link[0]: the old next
        Chunk* t = k->link[0];
        k->link[0] = k->link[1];
        k->link[1] = t;
        k->reversed = !k->reversed;
      }
      Chunk* t = s->chunks[0];
      s->chunks[0] = s->chunks[1];
      s->chunks[1] = t;
    }
    Chunk*& end = a->chunks[side];
    if (end) {
      end->link[side] = s->chunks[1 - side];
      s->chunks[1 - side]->link[1 - side] = end;
      end = s->chunks[side];
    } else {
      a->chunks[0] = s->chunks[0];
      a->chunks[1] = s->chunks[1];
    }
    a->spilled += s->spilled;
    s->spilled = 0;
    s->chunks[0] = s->chunks[1] = nullptr;
  }

  // s's points (reversed when `reversed`) join a's at a's side sa.
  void join_points(Piece* a, int sa, Piece* s, bool reversed) {
    const Payload* src = s->buf + s->lo;
    const std::size_t ms = s->hi - s->lo;
    const std::size_t na = a->hi - a->lo;
    if (!s->spilled || !a->spilled) {  // one run of chunks at most: s's memory as a whole
      copy(grow(a, sa, ms), src, ms, reversed);
      if (s->spilled) {
        const std::size_t s_front = reversed ? ms - s->nfront : s->nfront;
        a->nfront = sa ? na + s_front : s_front;
        take_chunks(a, sa, s, reversed);
      }
      return;
    }
    // Chunks on both: the two parts that meet go to the scratch file.
    const std::size_t nf = a->nfront;
    // s's parts in the order of the result: its memory runs, read reversed.
    const Payload* s_front = reversed ? src + s->nfront : src;
    const std::size_t n_front = reversed ? ms - s->nfront : s->nfront;
    const Payload* s_back = reversed ? src : src + s->nfront;
    const std::size_t n_back = ms - n_front;
    if (sa) {  // a.front | a.chunks, a.back, s.front, s.chunks | s.back
      spill_run(a, 1, a->buf + a->lo + nf, na - nf, false);
      spill_run(a, 1, s_front, n_front, reversed);
      take_chunks(a, 1, s, reversed);
      a->hi = a->lo + nf;
      copy(grow(a, 1, n_back), s_back, n_back, reversed);
    } else {  // s.front | s.chunks, s.back, a.front, a.chunks | a.back
      spill_run(a, 0, a->buf + a->lo, nf, false);
      spill_run(a, 0, s_back, n_back, reversed);
      take_chunks(a, 0, s, reversed);
      a->lo += nf;
      a->nfront = 0;
      copy(grow(a, 0, n_front), s_front, n_front, reversed);
    }
  }

  // Over the budget: the largest pieces spill first, until a quarter of
  // the budget is free. When the pieces are too small to spare points,
  // the next try waits for another quarter.
  void spill() {
    const std::size_t low = budget_ - budget_ / 4;
    const std::size_t least = 2 * keep_ + min_run_;
    for (int cls = Buffers::kClasses - 1; cls >= 0 && held_ > low; --cls) {
      if (Buffers::capacity(cls) < least) break;
      for (Piece* p = by_class_[cls]; p && held_ > low;) {
        Piece* next = p->class_next;
        spill_interior(p);
        p = next;
      }
    }
    spill_at_ = held_ > low ? held_ + budget_ / 4 : budget_;
  }

  // Moves all but keep_ points at each end of p to the scratch file, and
  // the ends to a buffer of their size.
  void spill_interior(Piece* p) {
    const std::size_t n = p->hi - p->lo;
    const Payload* m = p->buf + p->lo;
    std::size_t front = keep_, back = keep_;
    if (!p->spilled) {
      if (n < 2 * keep_ + min_run_) return;
      spill_run(p, 1, m + keep_, n - 2 * keep_, false);
    } else {
      const std::size_t nf = p->nfront, nb = n - nf;
      const std::size_t sf = nf > keep_ ? nf - keep_ : 0, sb = nb > keep_ ? nb - keep_ : 0;
      if (sf + sb < min_run_) return;
      spill_run(p, 0, m + keep_, sf, false);
      spill_run(p, 1, m + nf, sb, false);
      front = nf - sf;
      back = nb - sb;
    }
    const std::size_t k = front + back;
    const int cls = Buffers::class_for(k + k / 4 + 2);
    Payload* buf = Buffers::take(cls);
    const std::size_t lo = (Buffers::capacity(cls) - k) / 2;
    std::memcpy(buf + lo, m, front * sizeof(Payload));
    std::memcpy(buf + lo + front, m + n - back, back * sizeof(Payload));
    untrack(p);
    Buffers::give(p->buf, p->cls);
    p->buf = buf;
    p->cls = cls;
    p->lo = lo;
    p->hi = lo + k;
    p->nfront = front;
    track(p);
  }

  // p's points in order into seq_; false when the scratch file failed.
  bool read_back(const Piece* p) {
    const std::size_t n = size(p);
    if (seq_.size() < n) seq_.resize(n);
    Payload* out = seq_.data();
    const Payload* m = p->buf + p->lo;
    std::memcpy(out, m, p->nfront * sizeof(Payload));
    out += p->nfront;
    for (const Chunk* k = p->chunks[0]; k; k = k->link[1]) {
      const std::size_t c = static_cast<std::size_t>(k->count);
      if (!spill_.read(k->at, out, c * sizeof(Payload))) {
        report_spill_failure();
        return false;
      }
      if (k->reversed)
        for (std::size_t i = 0, j = c - 1; i < j; ++i, --j) {
          const Payload t = out[i];
          out[i] = out[j];
          out[j] = t;
        }
      out += c;
    }
    const std::size_t back = p->hi - p->lo - p->nfront;
    std::memcpy(out, m + p->nfront, back * sizeof(Payload));
    return true;
  }

  // Records a link between two open vertices with a free slot each;
  // returns their component.
  Component* link(Open* v0, Open* v1) {
    Piece* p0 = v0->piece;
    if (p0 && p0 == v1->piece) {  // the two ends of one path close a ring
      p0->ring = true;
      p0->end[0] = p0->end[1] = nullptr;
      v0->links = v1->links = 2;
      p0->comp->num_segments += 1;
      return p0->comp;
    }
    if (!p0 && !v1->piece) make_piece(v0);
    // The longer piece takes the shorter one's points (a lone vertex is
    // the shortest).
    const std::size_t n0 = v0->piece ? size(v0->piece) : 0;
    const std::size_t n1 = v1->piece ? size(v1->piece) : 0;
    const bool keep0 = n0 >= n1;
    Open* va = keep0 ? v0 : v1;
    Open* vs = keep0 ? v1 : v0;
    Piece* a = va->piece;
    Piece* s = vs->piece;  // null: vs is alone
    Component* c;
    if (!s) {
      c = a->comp;
      c->num_open += 1;
      if (vs == v0) c->root_piece = nullptr;  // v0's component was v0 alone
    } else if (a->comp == s->comp) {
      c = a->comp;
    } else {
      c = keep0 ? unite(a->comp, s->comp) : unite(s->comp, a->comp);
    }
    c->num_segments += 1;

    const int sa = a->end[1] == va ? 1 : 0;
    const int ss = s && s->end[0] != vs ? 1 : 0;
    const std::size_t ns = s ? size(s) : 1;
    const int64_t s_last = s ? last(s) : 0;  // before its chunks move to a
    const int64_t ja = sa ? last(a) : a->first;
    const int64_t js = sa ? ja + 1 : ja - 1;
    const bool reversed = sa == ss;
    if (!s)
      *grow(a, sa, 1) = vs->point;
    else
      join_points(a, sa, s, reversed);
    if (!sa) a->first -= static_cast<int64_t>(ns);
    if (!s) {
      attach(a, vs);
      a->end[sa] = vs;
      if (!c->root_piece) {
        c->root_piece = a;
        c->root_pos = js;
        c->root_dir = 0;
      }
    } else {
      if (c->root_piece == s) {
        const int64_t d = ss ? s_last - c->root_pos : c->root_pos - s->first;
        c->root_piece = a;
        c->root_pos = sa ? js + d : js - d;
        if (reversed) c->root_dir = -c->root_dir;
      }
      a->end[sa] = s->end[1 - ss];
      while (Open* o = s->open) {
        s->open = o->next;
        attach(a, o);
      }
      // s leaves the component's pieces.
      s->member_prev->member_next = s->member_next;
      s->member_next->member_prev = s->member_prev;
      if (c->members == s) c->members = s->member_next;
      c->num_members -= 1;
      free_piece(s);
    }
    va->links += 1;
    vs->links += 1;
    // A root without links takes this one as its first.
    if (c->root_piece == a && c->root_dir == 0) {
      if (c->root_pos == ja) c->root_dir = js > ja ? 1 : -1;
      if (c->root_pos == js) c->root_dir = ja > js ? 1 : -1;
    }
    return c;
  }

  void finalize(Open* v) {
    open_.remove(v->index);
    finalized(v);
  }

  // v is out of the table: it leaves its piece and the open count.
  void finalized(Open* v) {
    Piece* p = v->piece;
    if (p) detach(p, v);
    open_pool().give(v);
    if (!p) return;  // alone: no segment, nothing to write
    Component* c = p->comp;
    if (c->num_open > 1) {
      c->num_open -= 1;
      return;
    }
    if (c->num_segments > 0) write(c);
    release(c);
  }

  void write(const Component* c) {
    writing_row_ = c->row;
    const Piece* p = c->root_piece;
    const Payload* base = p->buf + p->lo;
    if (p->spilled) {
      if (!read_back(p)) return;
      base = seq_.data();
    }
    const int64_t n = static_cast<int64_t>(size(p));
    const int64_t at = c->root_pos - p->first;
    const int64_t dir = c->root_dir;
    if (!p->ring && dir == 1) {  // already in output order
      sink_->write_polyline(false, base, static_cast<int32_t>(n));
      return;
    }
    out_.clear();
    if (p->ring) {
      // From the root toward its first link, round to the root again.
      for (int64_t i = 0, j = at; i < n; ++i, j += dir) {
        if (j == n) j = 0;
        if (j < 0) j = n - 1;
        out_.push_back(base[j]);
      }
      out_.push_back(base[at]);
    } else if (dir == 0) {  // a root without links: one segment on itself
      out_.push_back(base[at]);
      out_.push_back(base[at]);
    } else {
      for (int64_t j = n - 1; j >= 0; --j) out_.push_back(base[j]);
    }
    sink_->write_polyline(p->ring, out_.data(), static_cast<int32_t>(out_.size()));
  }

  // Every piece of a component, also those its root's piece does not reach.
  void release(Component* c) {
    Piece* p = c->members;
    for (int32_t i = 0; i < c->num_members; ++i) {
      Piece* next = p->member_next;
      free_piece(p);
      p = next;
    }
    component_pool().give(c);
  }

  // Gives back every record still held, writing nothing.
  void discard() {
    while (Open* v = open_.take_any()) {
      Piece* p = v->piece;
      if (p) detach(p, v);
      open_pool().give(v);
      if (!p) continue;
      Component* c = p->comp;
      if (--c->num_open == 0) release(c);
    }
  }

  PolylineSink<Payload>* sink_;
  IndexTable<Open> open_;
  std::vector<Payload> out_;  // reused: grows to the longest reordered polyline
  int32_t writing_row_ = -1;

  SpillFile spill_;
  std::size_t held_ = 0;  // bytes of the pieces' buffers
  std::size_t budget_ = kSpillBudget;
  std::size_t spill_at_ = kSpillBudget;
  std::size_t keep_ = 4, min_run_ = 64;
  Piece* by_class_[Buffers::kClasses] = {};
  int64_t live_spilled_ = 0;  // points in chunks of pieces still held
  int64_t spilled_total_ = 0;
  bool spill_reported_ = false;
  GrowVector<Payload> seq_;  // reused: the longest polyline read back
};
