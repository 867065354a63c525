#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lines/index_table.h"
#include "lines/messages.h"
#include "lines/record_pool.h"

// One vertex held by a SegmentChainer until its polyline is complete.
template <class Payload>
struct ChainVertex {
  ChainVertex* parent;   // toward the component's root; null at the root
  ChainVertex* link[2];  // neighbours; a filled slot never changes
  // Members of a component form a ring through this pointer, so that every
  // record is released, also those no link reaches.
  ChainVertex* next_member;
  int32_t index;         // the owner's output index
  int32_t num_segments;  // at the root: segments of the component
  int32_t num_open;      // at the root: vertices not finalized yet
  uint32_t stamp;        // last walk that visited this record
  Payload payload;
};

// Receives each complete polyline: `count` points in order (a ring repeats
// its first point at the end), count >= 2. The records behind the pointers
// stay valid until the call returns.
template <class Payload>
class PolylineSink {
 public:
  virtual void write_polyline(bool ring, const Payload* const* points, int32_t count) = 0;

 protected:
  ~PolylineSink() = default;
};

// Gathers vertices and segments into connected polylines and hands each one
// to its sink the moment its last vertex is finalized, then forgets it.
template <class Payload>
class SegmentChainer {
 public:
  using Vertex = ChainVertex<Payload>;

  explicit SegmentChainer(PolylineSink<Payload>* sink) : sink_(sink), open_(100) {}
  SegmentChainer(const SegmentChainer&) = delete;
  SegmentChainer& operator=(const SegmentChainer&) = delete;
  ~SegmentChainer() { discard(); }

  // Records of one payload type come from one pool for the whole process.
  static RecordPool<Vertex>& pool() {
    static RecordPool<Vertex> records(512, "malloc for vertex buffer failed\n");
    return records;
  }

  void add_vertex(int32_t index, const Payload& payload) {
    Vertex* v = pool().take();
    v->index = index;
    v->num_open = 1;
    v->next_member = v;
    v->payload = payload;
    open_.insert(index, v);
  }

  void add_segment(const int32_t idx[2], const bool final[2]) {
    Vertex* v0 = lookup(idx[0]);
    Vertex* v1 = lookup(idx[1]);
    Vertex* r0 = root(v0);
    Vertex* r1 = root(v1);
    if (r0 != r1) {
      r1->parent = r0;
      r0->num_open += r1->num_open;
      r0->num_segments += r1->num_segments;
      // Splicing two member rings is one swap.
      Vertex* t = r0->next_member;
      r0->next_member = r1->next_member;
      r1->next_member = t;
    }
    r0->num_segments += 1;
    if (v0 == v1) {  // zero length: links nothing, finalizes its vertex once
      if (final[0] || final[1]) finalize(v0, r0);
      return;
    }
    link(v0, v1);
    if (final[0]) finalize(v0, r0);
    if (final[1]) finalize(v1, r0);
  }

  void finalize_vertex(int32_t index) {
    Vertex* v = lookup(index);
    finalize(v, root(v));
  }

  // Completes every polyline still open, in the table's order (fixed for
  // the same input).
  void flush() {
    while (Vertex* v = open_.take_any()) complete_one(root(v));
  }

  std::size_t open_vertices() const { return open_.size(); }

 private:
  Vertex* lookup(int32_t index) {
    Vertex* v = open_.find(index);
    if (!v)
      fatal(kExitData, "ERROR: vertex %d is not in hash (hash_size = %d)\n", index,
            static_cast<int>(open_.size()));
    return v;
  }

  static Vertex* root(Vertex* v) {
    Vertex* r = v;
    while (r->parent) r = r->parent;
    while (v != r) {  // shorten the path for the next lookup
      Vertex* next = v->parent;
      v->parent = r;
      v = next;
    }
    return r;
  }

  // Links are recorded on both ends or on neither: the walk relies on every
  // link being mutual, so a vertex already full refuses the whole segment.
  static void link(Vertex* a, Vertex* b) {
    const bool a_full = a->link[1] != nullptr;
    const bool b_full = b->link[1] != nullptr;
    if (a_full) message("WARNING: vertex %d has already two line segments\n", a->index);
    if (b_full) message("WARNING: vertex %d has already two line segments\n", b->index);
    if (a_full || b_full) return;
    a->link[a->link[0] ? 1 : 0] = b;
    b->link[b->link[0] ? 1 : 0] = a;
  }

  void finalize(Vertex* v, Vertex* r) {
    open_.remove(v->index);
    complete_one(r);
  }

  // One vertex of root r's component was just finalized.
  void complete_one(Vertex* r) {
    if (r->num_open > 1) {
      r->num_open -= 1;
      return;
    }
    if (r->num_segments > 0) write(r);
    release(r);
  }

  static Vertex* next_along(const Vertex* at, const Vertex* from) {
    return at->link[1] == from ? at->link[0] : at->link[1];
  }

  // Walks from r as far as the links reach: an open chain from one end to
  // the other, or a ring from r round to r.
  uint32_t next_stamp() {
    if (++stamp_ == 0) ++stamp_;  // fresh records carry 0
    return stamp_;
  }

  void write(Vertex* r) {
    const uint32_t mark = next_stamp();
    order_.clear();
    Vertex* start = r;
    bool ring = false;
    if (r->link[1]) {
      // Look for an end beyond r's second link; coming back to r is a ring.
      Vertex* from = r->link[0];
      Vertex* at = r;
      for (;;) {
        at->stamp = mark;
        if (!at->link[1]) break;
        Vertex* next = next_along(at, from);
        from = at;
        at = next;
        if (at->stamp == mark) {
          ring = true;
          break;
        }
      }
      if (!ring) start = at;
    }
    const uint32_t mark2 = next_stamp();
    if (ring) {
      order_.push_back(r);
      r->stamp = mark2;
      Vertex* from = r;
      Vertex* at = r->link[0];
      while (at->stamp != mark2) {
        order_.push_back(at);
        at->stamp = mark2;
        Vertex* next = next_along(at, from);
        from = at;
        at = next;
      }
      order_.push_back(r);
    } else {
      Vertex* from = nullptr;
      Vertex* at = start;
      while (at && at->stamp != mark2) {
        order_.push_back(at);
        at->stamp = mark2;
        Vertex* next = at->link[0] == from ? at->link[1] : at->link[0];
        from = at;
        at = next;
      }
      // Only zero-length or refused segments reached it: still one segment.
      if (order_.size() == 1) order_.push_back(start);
    }
    points_.clear();
    for (const Vertex* v : order_) points_.push_back(&v->payload);
    sink_->write_polyline(ring, points_.data(), static_cast<int32_t>(points_.size()));
  }

  static void release(Vertex* r) {
    Vertex* v = r->next_member;
    while (v != r) {
      Vertex* next = v->next_member;
      pool().give(v);
      v = next;
    }
    pool().give(r);
  }

  // Gives back every record still held, writing nothing.
  void discard() {
    while (Vertex* v = open_.take_any()) {
      Vertex* r = root(v);
      if (--r->num_open == 0) release(r);
    }
  }

  PolylineSink<Payload>* sink_;
  IndexTable<Vertex> open_;
  uint32_t stamp_ = 0;
  std::vector<Vertex*> order_;  // reused: grows to the longest polyline
  std::vector<const Payload*> points_;
};
