/*
 * Passes a stream of vertices, segments and parts on to an inner writer, with each position
 * transformed first. Indices, finalization flags and M values go through unchanged, and so do
 * comments and attribute rows. The offset arrives in source coordinates and is kept that way,
 * because relative input must be made absolute before it is transformed. The inner writer does the
 * counting, and its counts are copied back after the calls that can change them.
 */
#include "stream/reprojecting_writer.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "io/messages.h"

namespace {
// Points along each edge of a box whose transformed extremes give the
// transformed box (a box's edges bend under a projection).
constexpr int kEdgePoints = 21;
}  // namespace

ReprojectingWriter::ReprojectingWriter(std::unique_ptr<TQwriter> inner,
                                       std::shared_ptr<const gdal::LonLatTransform> transform,
                                       std::string target)
    : inner_(std::move(inner)), transform_(std::move(transform)), target_(std::move(target)) {
  set_output_name(inner_->output_name().c_str());
  sync();
}

ReprojectingWriter::~ReprojectingWriter() {
  // The inner writer says it when it is left open.
  v_count = -1;
}

// Runs after the inner call, never before it, since it overwrites this writer's own counts with
// the inner ones.
void ReprojectingWriter::sync() {
  v_count = inner_->v_count;
  l_count = inner_->l_count;
  nverts = inner_->nverts;
  nlines = inner_->nlines;
}

// A single point that fails ends the run; the offset and the box use apply() directly, because
// they may lie where no input point does.
void ReprojectingWriter::transform(double* xyz, int32_t n) const {
  if (transform_->apply(xyz, n, 3)) return;
  fatal(kExitData, "ERROR: a point of the input cannot be transformed to -t_srs '%s'\n",
        target_.c_str());
}

// Clears the flag, so a postponed offset goes out once, from whichever caller has a usable
// position first.
void ReprojectingWriter::send_offset(const double pos[3]) {
  offset_pending_ = false;
  inner_->set_offset(pos);
}

void ReprojectingWriter::add_comment(const char* comment) { inner_->add_comment(comment); }

void ReprojectingWriter::set_nverts(int n) {
  inner_->set_nverts(n);
  sync();
}

void ReprojectingWriter::set_nlines(int n) {
  inner_->set_nlines(n);
  sync();
}

// Sent with the box, or with the first point where the offset itself is
// outside what the transformation takes.
void ReprojectingWriter::set_offset(const double offset[3]) {
  std::memcpy(source_offset_, offset, sizeof source_offset_);
  double p[3] = {offset[0], offset[1], offset[2]};
  if (transform_->apply(p, 1, 3) && std::isfinite(p[0]) && std::isfinite(p[1]))
    send_offset(p);
  else
    offset_pending_ = true;
}

void ReprojectingWriter::set_bounding_box(const double min[3], const double max[3]) {
  double edge[4 * kEdgePoints * 3];
  std::size_t n = 0;
  for (int side = 0; side < 4; ++side)
    for (int i = 0; i < kEdgePoints; ++i, ++n) {
      // t runs from 0 at i = 0 to 1 at i = 20, in steps of 0.05, so both corners of a side are
      // sampled.
      const double t = static_cast<double>(i) / (kEdgePoints - 1);
      double* p = edge + 3 * n;
      p[0] = side == 0 ? min[0] : side == 1 ? max[0] : min[0] + t * (max[0] - min[0]);
      p[1] = side == 2 ? min[1] : side == 3 ? max[1] : min[1] + t * (max[1] - min[1]);
      p[2] = min[2];
    }
  transform_->apply(edge, static_cast<int>(n), 3);
  // z keeps the source range; x and y start inverted, so that with no finite point lo stays above
  // hi and the test below returns.
  double lo[3] = {HUGE_VAL, HUGE_VAL, min[2]}, hi[3] = {-HUGE_VAL, -HUGE_VAL, max[2]};
  for (std::size_t i = 0; i < n; ++i) {
    const double* p = edge + 3 * i;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
    for (int k = 0; k < 2; ++k) {
      lo[k] = std::fmin(lo[k], p[k]);
      hi[k] = std::fmax(hi[k], p[k]);
    }
  }
  if (!(lo[0] <= hi[0] && lo[1] <= hi[1])) return;  // no edge point transforms: no box
  if (offset_pending_) {
    // The box centre stands in for the offset in x and y, with the source z. With x from 200 to
    // 600 it is 400.
    const double centre[3] = {(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, source_offset_[2]};
    send_offset(centre);
  }
  inner_->set_bounding_box(lo, hi);
}

void ReprojectingWriter::set_bounding_box(const float min[3], const float max[3]) {
  double lo[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    // Float bounds are relative to the source offset: 500000 and -2.5 give 499997.5.
    lo[k] = source_offset_[k] + min[k];
    hi[k] = source_offset_[k] + max[k];
  }
  set_bounding_box(lo, hi);
}

void ReprojectingWriter::write_vertex(const double pos[3]) {
  double p[3] = {pos[0], pos[1], pos[2]};
  transform(p, 1);
  // The inner writer must have its offset before its first vertex, so this transformed point
  // becomes the offset.
  if (offset_pending_) send_offset(p);
  inner_->l_row = l_row;
  inner_->write_vertex(p);
  sync();
}

void ReprojectingWriter::write_vertex_m(const double pos[3], double m) {
  double p[3] = {pos[0], pos[1], pos[2]};
  transform(p, 1);
  if (offset_pending_) send_offset(p);
  inner_->l_row = l_row;
  inner_->write_vertex_m(p, m);
  sync();
}

void ReprojectingWriter::write_vertex(const float pos[3]) {
  const double p[3] = {source_offset_[0] + pos[0], source_offset_[1] + pos[1],
                       source_offset_[2] + pos[2]};
  write_vertex(p);
}

bool ReprojectingWriter::keeps_m() const { return inner_->keeps_m(); }

void ReprojectingWriter::set_attributes(const AttributeRows* rows) { inner_->set_attributes(rows); }

void ReprojectingWriter::write_line(const int idx[2], const bool final[2]) {
  inner_->l_row = l_row;
  inner_->write_line(idx, final);
  sync();
}

void ReprojectingWriter::write_finalized(int idx) {
  inner_->write_finalized(idx);
  sync();
}

void ReprojectingWriter::write_part(const double* pos, const double* m, int32_t count,
                                    bool relative) {
  const std::size_t n = 3 * static_cast<std::size_t>(count);
  if (part_.size() < n) part_.resize(n);
  // i % 3 picks the axis: i = 4 is the second point's y. The result is absolute, hence the false
  // passed on below.
  for (std::size_t i = 0; i < n; ++i) part_[i] = relative ? source_offset_[i % 3] + pos[i] : pos[i];
  transform(part_.data(), count);
  if (offset_pending_ && count > 0) send_offset(part_.data());
  inner_->l_row = l_row;
  inner_->write_part(part_.data(), m, count, false);
  sync();
}

void ReprojectingWriter::finalize_cell(int cell) {
  inner_->finalize_cell(cell);
  sync();
}

void ReprojectingWriter::close(bool close_file) {
  inner_->close(close_file);
  sync();
  // Asked after the close, so that a failure during closing also shows on this writer.
  if (inner_->write_failed()) set_write_failed();
}
