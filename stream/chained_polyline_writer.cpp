#include "stream/chained_polyline_writer.h"

#include "stream/index_limits.h"
#include "io/messages.h"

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
void ChainedPolylineWriter::write_vertex(const float pos[3]) {
  check_vertex_count(v_count);
  if (v_count == 0) absolute_points_ = false;
  ChainPoint p{{pos[0], pos[1], pos[2]}, 0.0};
  if (absolute_points_ && offset_d)
    for (int k = 0; k < 3; ++k) p.xyz[k] += offset_d[k];
  chainer_->add_vertex(v_count, p);
  v_count++;
}

void ChainedPolylineWriter::write_vertex(const double pos[3]) {
  check_vertex_count(v_count);
  if (v_count == 0) absolute_points_ = true;
  ChainPoint p{{pos[0], pos[1], pos[2]}, 0.0};
  if (!absolute_points_)
    for (int k = 0; k < 3; ++k)
      p.xyz[k] = static_cast<float>(offset_d ? pos[k] - offset_d[k] : pos[k]);
  chainer_->add_vertex(v_count, p);
  v_count++;
}

void ChainedPolylineWriter::write_vertex_m(const double pos[3], double m) {
  check_vertex_count(v_count);
  if (v_count == 0) absolute_points_ = measured_ = true;
  ChainPoint p{{pos[0], pos[1], pos[2]}, m};
  if (!absolute_points_)
    for (int k = 0; k < 3; ++k)
      p.xyz[k] = static_cast<float>(offset_d ? pos[k] - offset_d[k] : pos[k]);
  chainer_->add_vertex(v_count, p);
  v_count++;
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
  chainer_->flush();
  head_once();  // a run without polylines still gets a complete file
  write_tail(close_file);
  chainer_.reset();
}
