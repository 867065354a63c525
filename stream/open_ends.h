#pragma once
#include <cstddef>
#include <cstdint>

#include "io/grow.h"

// The part ends that no other part has met yet: position -> vertex index.
// An end is looked up once, when its part is read; one that meets an open
// end takes it out of the table. With a snap distance D > 0, an end meets
// the nearest open end within D in x and in y with the same z (of equally
// near ones, the one read first), found through a grid of cells of size D;
// with D = 0 only the same doubles meet (-0 meets 0, NaN meets nothing).
// On the globe (longitude/latitude in degrees), D is in metres: an end
// meets the nearest open end less than D metres away in a straight line
// (the chord, within a micrometre of the geodesic at snapping distances),
// found through a grid of earth-centred cells of D metres.
// Open addressing with linear probing and backward-shift deletion, so
// nothing is allocated per end, only when the table doubles. A slot holds
// the end's hash and the number of its record (position and index), so
// the table at most half full costs 16 bytes an end and its records 32;
// a probe reads a record only where the hash matches.
class OpenEnds {
 public:
  explicit OpenEnds(double snap = 0, bool on_globe = false);
  OpenEnds(const OpenEnds&) = delete;
  OpenEnds& operator=(const OpenEnds&) = delete;

  // The index of the open end that `pos` meets, taken out; -1 when none.
  // `*snapped` tells whether that end's position differs from `pos`.
  // `*marked` (when given) whether that end was marked.
  int32_t take(const double pos[3], bool* snapped, bool* marked = nullptr);
  // Starts loading the slot where take(pos) will look first (exact mode),
  // so that the lookups of a part's two ends overlap.
  void prefetch(const double pos[3]) const;
  // `index` >= 0. Returns the end's record, the same while it is open.
  uint32_t add(const double pos[3], int32_t index);
  // Marks an open end by its record, for its owner to tell apart.
  void mark(uint32_t end) { ends_[end].marked = true; }
  // Every index still open, in increasing order, into `out`; the table is
  // empty afterwards.
  void drain(GrowVector<int32_t>& out);
  void clear();
  // Calls visit(pos, index) for every open end, in no stated order.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const Slot& s : slots_)
      if (s.end != kEmpty) visit(ends_[s.end].pos, ends_[s.end].index);
  }

  std::size_t size() const { return size_; }
  double snap() const { return snap_; }
  bool on_globe() const { return on_globe_; }

 private:
  struct End {
    double pos[3];
    int32_t index;
    bool marked;
  };
  struct Slot {
    uint32_t end;   // into ends_; kEmpty: none
    uint32_t home;  // its hash, kept so deletion need not rehash
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;

  // The cell of an x or y coordinate: the coordinate itself in exact mode.
  int64_t cell(double v) const;
  uint32_t hash(int64_t cx, int64_t cy, double z) const;
  // On the globe: the hash of the earth-centred cell at (cx, cy, cz).
  uint32_t hash(int64_t cx, int64_t cy, int64_t cz, double z) const;
  uint32_t home_of(const double pos[3]) const;
  std::size_t nearest_on_globe(const double pos[3]) const;
  void put(uint32_t end, uint32_t h);
  void erase_slot(std::size_t i);
  void rehash(std::size_t capacity);

  double snap_;
  bool on_globe_;
  GrowVector<Slot> slots_;
  GrowVector<End> ends_;       // records, reused through free_
  GrowVector<uint32_t> free_;  // records not in use
  std::size_t mask_ = 0, size_ = 0;
};
