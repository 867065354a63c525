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
}

void ChainedPolylineWriter::write_vertex(const float pos[3]) {
  check_vertex_count(v_count);
  chainer_->add_vertex(v_count, ChainPoint{{pos[0], pos[1], pos[2]}});
  v_count++;
}

void ChainedPolylineWriter::write_line(const int idx[2], const bool final[2]) {
  check_segment_count(l_count);
  chainer_->add_segment(idx, final);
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
  owner_->write_polyline(ChainedPolyline{ring, count, points, owner_->offset_d});
}

void ChainedPolylineWriter::close(bool close_file) {
  close_counts();
  chainer_->flush();
  head_once();  // a run without polylines still gets a complete file
  write_tail(close_file);
  chainer_.reset();
}
