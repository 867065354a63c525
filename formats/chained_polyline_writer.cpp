/*
 * Joins single segments into polylines and passes each one to the derived format's write_polyline.
 * Vertices and segments go into the chainer, which returns finished chains through Sink, while
 * write_part can bypass it for a run that is already in order. The first vertex decides whether
 * points are absolute and whether they carry M, and the head is written just before the first
 * polyline. start_chain must precede any write, as it creates the chainer that close destroys.
 */
#include "formats/chained_polyline_writer.h"

#include "lines/index_limits.h"
#include "lines/messages.h"

ChainedPolylineWriter::ChainedPolylineWriter() = default;

ChainedPolylineWriter::~ChainedPolylineWriter() = default;

void ChainedPolylineWriter::start_chain() {
  chainer_ = std::make_unique<SegmentChainer<ChainPoint>>(&sink_);
  v_count = 0;
  l_count = 0;
  head_written_ = false;
  measured_ = false;
}

// A writer mixing both kinds converts the later ones to the first's; the
// pipeline gives one kind per run.
ChainPoint ChainedPolylineWriter::point_of(const float pos[3]) const {
  ChainPoint p{{pos[0], pos[1], pos[2]}, 0.0};
  // A relative point enters an absolute run by adding the offset: 12.5 with an offset of 500000
  // becomes 500012.5.
  if (absolute_points_ && offset_d)
    for (int k = 0; k < 3; ++k) p.xyz[k] += offset_d[k];
  return p;
}

ChainPoint ChainedPolylineWriter::point_of(const double pos[3],
                                           double m) const {
  ChainPoint p{{pos[0], pos[1], pos[2]}, m};
  // The offset is subtracted in double before narrowing. 500012.51 less 500000 keeps its 12.51,
  // whereas a float of the full value would round to 500012.5.
  if (!absolute_points_)
    for (int k = 0; k < 3; ++k)
      p.xyz[k] = static_cast<float>(offset_d ? pos[k] - offset_d[k] : pos[k]);
  return p;
}

void ChainedPolylineWriter::write_vertex(const float pos[3]) {
  check_vertex_count(v_count);
  if (v_count == 0) absolute_points_ = false;
  // The index is the count of vertices so far, so write_line must name vertices by the order they
  // were written in.
  chainer_->add_vertex(v_count, point_of(pos));
  v_count++;
}

void ChainedPolylineWriter::write_vertex(const double pos[3]) {
  check_vertex_count(v_count);
  if (v_count == 0) absolute_points_ = true;
  chainer_->add_vertex(v_count, point_of(pos, 0.0));
  v_count++;
}

void ChainedPolylineWriter::write_vertex_m(const double pos[3], double m) {
  check_vertex_count(v_count);
  if (v_count == 0) absolute_points_ = measured_ = true;
  chainer_->add_vertex(v_count, point_of(pos, m));
  v_count++;
}

// With nothing open in the chainer, a part is a polyline of its own, its
// points in order: what the chainer would hand on at its last segment.
void ChainedPolylineWriter::write_part(const double* pos, const double* m,
                                       int32_t count, bool relative) {
  // The limits are tested by subtraction, because adding count first could itself overflow.
  if (chainer_->open_vertices() != 0 || v_count > INT32_MAX - count ||
      l_count > INT32_MAX - (count - 1)) {
    TQwriter::write_part(pos, m, count, relative);
    return;
  }
  if (v_count == 0) {
    absolute_points_ = !relative;
    if (m) measured_ = true;
  }
  part_.resize(static_cast<std::size_t>(count));
  ChainPoint* out = part_.data();
  for (int32_t i = 0; i < count; ++i) {
    const double* p = pos + 3 * static_cast<std::size_t>(i);
    if (relative) {
      // Relative parts arrive as doubles but go through the float overload, so they are converted
      // exactly as single relative vertices are.
      const float rel[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                            static_cast<float>(p[2])};
      out[i] = point_of(rel);
    } else {
      out[i] = point_of(p, m ? m[i] : 0.0);
    }
  }
  // The numbering moves on although the chainer saw nothing: a part of 5 points adds 5 vertices
  // and 4 segments, and the next single vertex is numbered after them.
  v_count += count;
  l_count += count - 1;
  head_once();
  write_polyline(ChainedPolyline{false, count, out, offset_d, absolute_points_,
                                 measured_, l_row});
}

void ChainedPolylineWriter::write_line(const int idx[2], const bool final[2]) {
  check_segment_count(l_count);
  chainer_->add_segment(idx, final, l_row);
  l_count++;
}

void ChainedPolylineWriter::write_finalized(int idx) { chainer_->finalize_vertex(idx); }

void ChainedPolylineWriter::finalize_cell(int /*cell*/) {
  message("WARNING: finalize_cell not implemented\n");
}

void ChainedPolylineWriter::head_once() {
  if (head_written_) return;
  // Waiting for the first polyline means that absolute_points_ and measured_ are already settled
  // when write_head runs.
  head_written_ = true;
  write_head();
}

void ChainedPolylineWriter::Sink::write_polyline(bool ring, const ChainPoint* points,
                                                 int32_t count) {
  owner_->head_once();
  owner_->write_polyline(
      ChainedPolyline{ring, count, points, owner_->offset_d, owner_->absolute_points_,
                      owner_->measured_, owner_->chainer_->row()});
}

void ChainedPolylineWriter::close(bool close_file) {
  close_counts();
  // Flushing can still send out polylines, so it comes before the tail, and the chainer is
  // destroyed last because Sink asks it for the row.
  chainer_->flush();
  head_once();  // a run without polylines still gets a complete file
  write_tail(close_file);
  chainer_.reset();
}
