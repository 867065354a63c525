#pragma once
#include <cstdint>

// Where a shapefile's coordinates are taken relative to, and whether its
// header's box may be handed on: the centre of the header's box and Z
// range, unless the first record with a shape shows that they do not hold
// the data; then that record's centre, and no box.
class ShpOffsetChoice {
 public:
  // Starts from the header's x0 y0 z0 x1 y1 z1, nothing judged yet.
  void start(const double header_box[6]);

  bool xy_open() const { return !xy_decided_; }
  bool z_open() const { return !z_decided_; }
  // The first shape's box (x0, y0, x1, y1); `record` names it in the
  // warning.
  void judge_xy(const double record_box[4], int32_t record);
  // The first shape's Z range; null when it has no Z values.
  void judge_z(const double* record_range, int32_t record);
  // No shape came to judge by: the header stands where it is a number.
  void finish();

  const double* offset() const { return offset_; }  // x, y, z
  // The header's box still stands.
  bool box_holds() const { return box_holds_; }
  const double* header_box() const { return header_; }

 private:
  void header_lied(int32_t record);

  double header_[6] = {0, 0, 0, 0, 0, 0};  // x0 y0 z0 x1 y1 z1
  double offset_[3] = {0, 0, 0};
  bool xy_decided_ = true, z_decided_ = true;
  bool box_holds_ = true, lie_told_ = false;
};
