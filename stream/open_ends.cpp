/*
 * Keeps the open ends of lines in a hash table keyed by position, so that a new point can find and
 * remove the end it joins. Slots hold a number into ends_ plus the full hash, and removed numbers
 * are recycled through free_. The key is the exact coordinates when snap_ is 0, else a grid cell
 * snap_ wide, in the plane or in earth-centred metres; add() and take() must derive it alike. A
 * snapping lookup searches the neighbouring cells too and takes the nearest end. In every mode z
 * has to match exactly.
 */
#include "stream/open_ends.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
uint64_t bits_of(double v) {
  // same() treats -0 and 0 as equal, so they must hash alike or an exact lookup would miss.
  v += 0.0;  // -0 as 0
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

bool same(const double a[3], const double b[3]) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Earth-centred coordinates in metres of a longitude/latitude in degrees
// on the WGS 84 ellipsoid; other ellipsoids differ far less than a snap.
void globe_xyz(const double pos[3], double out[3]) {
  // Longitude 0, latitude 0 gives (6378137, 0, 0). Longitudes 180 and -180 land on practically the
  // same point, so ends can meet across that meridian. pos[2] plays no part here.
  constexpr double kA = 6378137.0, kF = 1 / 298.257223563, kE2 = kF * (2 - kF);
  constexpr double kRadians = 3.14159265358979323846 / 180;
  const double lon = pos[0] * kRadians, lat = pos[1] * kRadians;
  const double s = std::sin(lat), c = std::cos(lat);
  const double n = kA / std::sqrt(1 - kE2 * s * s);
  out[0] = n * c * std::cos(lon);
  out[1] = n * c * std::sin(lon);
  out[2] = n * (1 - kE2) * s;
}
}  // namespace

// A zero, negative, infinite or NaN snap means exact matching, and the globe mode needs a positive
// snap.
OpenEnds::OpenEnds(double snap, bool on_globe)
    : snap_(snap > 0 && std::isfinite(snap) ? snap : 0), on_globe_(on_globe && snap_ > 0) {
  rehash(64);
}

void OpenEnds::clear() {
  for (Slot& s : slots_) s.end = kEmpty;
  ends_.clear();
  free_.clear();
  size_ = 0;
}

int64_t OpenEnds::cell(double v) const {
  if (snap_ == 0) return static_cast<int64_t>(bits_of(v));
  // Far enough from the ends of int64 that a neighbour is one more or less.
  constexpr double kLimit = 4e18;
  // Floor rather than truncation keeps cells equally wide around zero: with a snap of 0.5, 0.2
  // falls in cell 0 and -0.2 in cell -1.
  const double c = std::floor(v / snap_);
  if (!(c > -kLimit)) return static_cast<int64_t>(-kLimit);  // also NaN
  if (c > kLimit) return static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(c);
}

uint32_t OpenEnds::hash(int64_t cx, int64_t cy, double z) const {
  return static_cast<uint32_t>(mix(static_cast<uint64_t>(cx) * 0x9E3779B97F4A7C15ull +
                                   static_cast<uint64_t>(cy) * 0xC2B2AE3D27D4EB4Full +
                                   bits_of(z) * 0x165667B19E3779F9ull));
}

uint32_t OpenEnds::hash(int64_t cx, int64_t cy, int64_t cz, double z) const {
  return hash(cx, cy, z) ^ static_cast<uint32_t>(mix(static_cast<uint64_t>(cz)));
}

uint32_t OpenEnds::home_of(const double pos[3]) const {
  if (!on_globe_) return hash(cell(pos[0]), cell(pos[1]), pos[2]);
  double g[3];
  globe_xyz(pos, g);
  // The cell comes from the earth-centred point, but the z hashed with it is the input's own, as
  // in nearest_on_globe().
  return hash(cell(g[0]), cell(g[1]), cell(g[2]), pos[2]);
}

// The slot of the nearest open end within snap_ metres at the same z
// (of equally near ones, the one read first); SIZE_MAX when none.
std::size_t OpenEnds::nearest_on_globe(const double pos[3]) const {
  double g[3];
  globe_xyz(pos, g);
  const int64_t c[3] = {cell(g[0]), cell(g[1]), cell(g[2])};
  std::size_t best = SIZE_MAX;
  double best_d2 = 0;
  // Two points within snap_ of each other differ by at most snap_ on each axis, hence by at most
  // one cell, so these 27 cells cover the candidates.
  for (int64_t dx = -1; dx <= 1; ++dx)
    for (int64_t dy = -1; dy <= 1; ++dy)
      for (int64_t dz = -1; dz <= 1; ++dz)
        for (uint32_t hc = hash(c[0] + dx, c[1] + dy, c[2] + dz, pos[2]), i = hc & mask_;
             slots_[i].end != kEmpty; i = (i + 1) & mask_) {
          if (slots_[i].home != hc) continue;  // another cell's end
          const End& s = ends_[slots_[i].end];
          if (s.pos[2] != pos[2]) continue;
          double h[3];
          globe_xyz(s.pos, h);
          // Squared straight-line distance; comparing it with snap_ squared avoids the root, and
          // the negated test also drops NaN.
          const double d2 = (h[0] - g[0]) * (h[0] - g[0]) + (h[1] - g[1]) * (h[1] - g[1]) +
                            (h[2] - g[2]) * (h[2] - g[2]);
          if (!(d2 <= snap_ * snap_)) continue;
          if (best == SIZE_MAX || d2 < best_d2 ||
              (d2 == best_d2 && s.index < ends_[slots_[best].end].index)) {
            best = i;
            best_d2 = d2;
          }
        }
  return best;
}

void OpenEnds::prefetch(const double pos[3]) const {
  // Only an exact lookup starts from a single slot; a snapping one probes several cells.
  if (snap_ != 0 || size_ == 0) return;
  __builtin_prefetch(&slots_[hash(cell(pos[0]), cell(pos[1]), pos[2]) & mask_]);
}

int32_t OpenEnds::take(const double pos[3], bool* snapped, bool* marked) {
  *snapped = false;
  if (marked) *marked = false;
  if (size_ == 0) return -1;
  const int64_t cx = cell(pos[0]), cy = cell(pos[1]);
  std::size_t best = SIZE_MAX;
  if (on_globe_) {
    best = nearest_on_globe(pos);
  } else if (snap_ == 0) {
    // Equal positions have equal hashes, so one probe run is enough. Comparing the stored hash
    // first spares most reads of ends_.
    const uint32_t h = hash(cx, cy, pos[2]);
    for (std::size_t i = h & mask_; slots_[i].end != kEmpty; i = (i + 1) & mask_)
      if (slots_[i].home == h && same(ends_[slots_[i].end].pos, pos)) {
        best = i;
        break;
      }
  } else {
    double best_d2 = 0;
    for (int64_t dx = -1; dx <= 1; ++dx)
      for (int64_t dy = -1; dy <= 1; ++dy)
        for (uint32_t h = hash(cx + dx, cy + dy, pos[2]), i = h & mask_; slots_[i].end != kEmpty;
             i = (i + 1) & mask_) {
          if (slots_[i].home != h) continue;  // another cell's end
          const End& s = ends_[slots_[i].end];
          const double ex = std::fabs(s.pos[0] - pos[0]), ey = std::fabs(s.pos[1] - pos[1]);
          // The reach is a square, not a circle: with a snap of 1, an end 0.9 away on both axes
          // qualifies, one 1.1 away on a single axis does not.
          if (!(ex <= snap_ && ey <= snap_ && s.pos[2] == pos[2])) continue;
          const double d2 = ex * ex + ey * ey;
          // The tie-break on index makes the choice independent of where the slots happen to lie.
          if (best == SIZE_MAX || d2 < best_d2 ||
              (d2 == best_d2 && s.index < ends_[slots_[best].end].index)) {
            best = i;
            best_d2 = d2;
          }
        }
  }
  if (best == SIZE_MAX) return -1;
  const uint32_t end = slots_[best].end;
  const int32_t index = ends_[end].index;
  *snapped = !same(ends_[end].pos, pos);
  if (marked) *marked = ends_[end].marked;
  // Recycling the number leaves the entry in ends_ intact until a later add() overwrites it.
  free_.push_back(end);
  erase_slot(best);
  return index;
}

uint32_t OpenEnds::add(const double pos[3], int32_t index) {
  // At most half the slots are ever filled, so each probe loop meets an empty slot and ends. With
  // 64 slots the 33rd end doubles the table, as 33 * 2 exceeds 64.
  if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
  uint32_t end;
  if (free_.empty()) {
    end = static_cast<uint32_t>(ends_.size());
    ends_.emplace_back();
  } else {
    end = free_.back();
    free_.pop_back();
  }
  End& e = ends_[end];
  std::memcpy(e.pos, pos, sizeof e.pos);
  e.index = index;
  e.marked = false;
  put(end, home_of(pos));
  // The number stays valid while the table grows, because rehash() moves slots and not ends_; once
  // the end is taken, it may be given to another.
  return end;
}

// Does not look for duplicates: several ends at one position each get a slot of their own.
void OpenEnds::put(uint32_t end, uint32_t h) {
  std::size_t i = h & mask_;
  while (slots_[i].end != kEmpty) i = (i + 1) & mask_;
  slots_[i].end = end;
  slots_[i].home = h;
  ++size_;
}

void OpenEnds::erase_slot(std::size_t i) {
  // Shift later members of the probe run back so lookups stay correct.
  std::size_t j = i;
  for (;;) {
    j = (j + 1) & mask_;
    if (slots_[j].end == kEmpty) break;
    const std::size_t h = slots_[j].home & mask_;
    // An entry may fill the hole only if its home does not lie after the hole on the way to j,
    // wrapping included. With the hole at 62 and j at 1, home 62 moves back and home 63 stays.
    const bool movable = (j > i) ? (h <= i || h > j) : (h <= i && h > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i].end = kEmpty;
  --size_;
}

void OpenEnds::rehash(std::size_t capacity) {
  GrowVector<Slot> old;
  old.swap(slots_);
  slots_.assign(capacity, Slot{kEmpty, 0});
  mask_ = capacity - 1;
  size_ = 0;
  // The stored hash is unmasked, so it serves any capacity and no position is hashed again.
  for (const Slot& s : old)
    if (s.end != kEmpty) put(s.end, s.home);
}

void OpenEnds::drain(GrowVector<int32_t>& out) {
  out.clear();
  out.reserve(size_);
  for (const Slot& s : slots_)
    if (s.end != kEmpty) out.push_back(ends_[s.end].index);
  // Slot order depends on the hashes; sorting gives the caller ascending indices instead.
  std::sort(out.begin(), out.end());
  clear();
}
