#include "formats/shp_offset_choice.h"

#include <algorithm>
#include <cmath>

#include "io/messages.h"

namespace {
// Float coordinates relative to a box's centre lose about 2^-24 of the
// box's size: a header box this many times larger than the first record
// cannot place that record, let alone the others.
constexpr double kMaxBoxRatio = 16777216.0;

bool finite(const double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}
}  // namespace

void ShpOffsetChoice::start(const double header_box[6]) {
  for (int k = 0; k < 6; ++k) header_[k] = header_box[k];
  for (int k = 0; k < 3; ++k) offset_[k] = (header_[k] + header_[k + 3]) * 0.5;
  xy_decided_ = z_decided_ = false;
  box_holds_ = true;
  lie_told_ = false;
}

void ShpOffsetChoice::header_lied(int32_t record) {
  // The header's box is no box of the data; none is better than a wrong one.
  box_holds_ = false;
  if (lie_told_) return;
  lie_told_ = true;
  message("WARNING: shapefile header box does not hold the data; using record %d\n", record);
}

void ShpOffsetChoice::judge_xy(const double r[4], int32_t record) {
  xy_decided_ = true;
  const double* hb = header_;
  const double h[4] = {hb[0], hb[1], hb[3], hb[4]};
  if (!finite(r, 4)) {  // nothing to judge the header by
    if (finite(h, 4)) return;
    header_lied(record);
    offset_[0] = offset_[1] = 0;
    return;
  }
  const double record_size = std::max(r[2] - r[0], r[3] - r[1]);
  const double header_size = std::max(h[2] - h[0], h[3] - h[1]);
  const bool holds = finite(h, 4) && h[0] <= r[0] && r[2] <= h[2] && h[1] <= r[1] && r[3] <= h[3] &&
                     !(record_size > 0 && header_size > kMaxBoxRatio * record_size);
  if (holds) return;
  header_lied(record);
  offset_[0] = (r[0] + r[2]) * 0.5;
  offset_[1] = (r[1] + r[3]) * 0.5;
}

void ShpOffsetChoice::judge_z(const double* r, int32_t record) {
  z_decided_ = true;
  const double h[2] = {header_[2], header_[5]};
  // Without Z values (r null) every z is the offset's: only a finite
  // header range is usable then.
  if (!r || !finite(r, 2)) {
    if (finite(h, 2)) return;
    header_lied(record);
    offset_[2] = 0;
    return;
  }
  const double record_size = r[1] - r[0], header_size = h[1] - h[0];
  const bool holds = finite(h, 2) && h[0] <= r[0] && r[1] <= h[1] &&
                     !(record_size > 0 && header_size > kMaxBoxRatio * record_size);
  if (holds) return;
  header_lied(record);
  offset_[2] = (r[0] + r[1]) * 0.5;
}

void ShpOffsetChoice::finish() {
  const double* hb = header_;
  const bool xy_finite = finite(hb, 2) && finite(hb + 3, 2);
  const bool z_finite = std::isfinite(hb[2]) && std::isfinite(hb[5]);
  if ((!xy_decided_ && !xy_finite) || (!z_decided_ && !z_finite)) box_holds_ = false;
  if (!xy_decided_ && !xy_finite) offset_[0] = offset_[1] = 0;
  if (!z_decided_ && !z_finite) offset_[2] = 0;
  xy_decided_ = z_decided_ = true;
}
