#include "stream/chained_polyline_writer.h"

#include <type_traits>

#include "io/messages.h"
#include "stream/index_limits.h"

namespace {
// A chainer's points widened to what the formats read (ChainPoints are
// handed on as they are, see write_polyline).
template <class P>
ChainPoint widened(const P& p) {
  return ChainPoint{{p.xyz[0], p.xyz[1], p.xyz[2]}, 0.0};
}

// What the chainer of each kind keeps of a ChainPoint: a relative float
// was widened exactly, so it narrows back to itself.
template <class P>
P narrowed(const ChainPoint& p) {
  P out;
  for (int k = 0; k < 3; ++k) out.xyz[k] = static_cast<decltype(out.xyz[0] + 0)>(p.xyz[k]);
  return out;
}
}  // namespace

template <class P>
class ChainedPolylineWriter::Chain final : public PolylineSink<P> {
 public:
  explicit Chain(ChainedPolylineWriter* owner) : owner_(owner), chainer(this) {
    chainer.set_spill(owner->spill_budget_);
  }

  void add_vertex(int32_t index, const ChainPoint& p) {
    if constexpr (std::is_same<P, ChainPoint>::value)
      chainer.add_vertex(index, p);
    else
      chainer.add_vertex(index, narrowed<P>(p));
  }

  void write_polyline(bool ring, const P* points, int32_t count) override {
    if constexpr (std::is_same<P, ChainPoint>::value) {
      owner_->hand_on(ring, points, count, chainer.row());
    } else {
      std::vector<ChainPoint>& out = owner_->part_;
      out.resize(static_cast<std::size_t>(count));
      for (int32_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = widened(points[i]);
      owner_->hand_on(ring, out.data(), count, chainer.row());
    }
  }

  void spill_failed(const char* reason) override { owner_->spill_failed(reason); }

 private:
  ChainedPolylineWriter* owner_;

 public:
  SegmentChainer<P> chainer;
};

template <class F>
inline void ChainedPolylineWriter::on_chain(F&& f) {
  if (float_chain_)
    f(*float_chain_);
  else if (double_chain_)
    f(*double_chain_);
  else
    f(*measured_chain_);
}

ChainedPolylineWriter::ChainedPolylineWriter() = default;

ChainedPolylineWriter::~ChainedPolylineWriter() = default;

std::size_t ChainedPolylineWriter::chain_records_in_use() {
  return SegmentChainer<FloatPoint>::records_in_use() +
         SegmentChainer<DoublePoint>::records_in_use() +
         SegmentChainer<ChainPoint>::records_in_use();
}

void ChainedPolylineWriter::start_chain() {
  float_chain_.reset();
  double_chain_.reset();
  measured_chain_ = std::make_unique<Chain<ChainPoint>>(this);
  v_count = 0;
  l_count = 0;
  head_written_ = false;
  measured_ = false;
}

// Before the first vertex the chainer holds nothing (a segment or a
// finalization would have ended the run), so it can be swapped.
void ChainedPolylineWriter::first_vertex(bool absolute, bool measured) {
  absolute_points_ = absolute;
  if (measured) measured_ = true;
  if (measured_) {
    float_chain_.reset();
    double_chain_.reset();
    if (!measured_chain_) measured_chain_ = std::make_unique<Chain<ChainPoint>>(this);
  } else if (absolute_points_) {
    float_chain_.reset();
    measured_chain_.reset();
    if (!double_chain_) double_chain_ = std::make_unique<Chain<DoublePoint>>(this);
  } else {
    double_chain_.reset();
    measured_chain_.reset();
    if (!float_chain_) float_chain_ = std::make_unique<Chain<FloatPoint>>(this);
  }
}

// A writer mixing both kinds converts the later ones to the first's; the
// pipeline gives one kind per run.
ChainPoint ChainedPolylineWriter::point_of(const float pos[3]) const {
  ChainPoint p{{pos[0], pos[1], pos[2]}, 0.0};
  if (absolute_points_ && offset_d)
    for (int k = 0; k < 3; ++k) p.xyz[k] += offset_d[k];
  return p;
}

ChainPoint ChainedPolylineWriter::point_of(const double pos[3], double m) const {
  ChainPoint p{{pos[0], pos[1], pos[2]}, m};
  if (!absolute_points_)
    for (int k = 0; k < 3; ++k)
      p.xyz[k] = static_cast<float>(offset_d ? pos[k] - offset_d[k] : pos[k]);
  return p;
}

void ChainedPolylineWriter::write_vertex(const float pos[3]) {
  check_vertex_count(v_count);
  if (v_count == 0) first_vertex(false, false);
  const ChainPoint p = point_of(pos);
  on_chain([&](auto& chain) { chain.add_vertex(v_count, p); });
  v_count++;
}

void ChainedPolylineWriter::write_vertex(const double pos[3]) {
  check_vertex_count(v_count);
  if (v_count == 0) first_vertex(true, false);
  const ChainPoint p = point_of(pos, 0.0);
  on_chain([&](auto& chain) { chain.add_vertex(v_count, p); });
  v_count++;
}

void ChainedPolylineWriter::write_vertex_m(const double pos[3], double m) {
  check_vertex_count(v_count);
  if (v_count == 0) first_vertex(true, true);
  const ChainPoint p = point_of(pos, m);
  on_chain([&](auto& chain) { chain.add_vertex(v_count, p); });
  v_count++;
}

// With nothing open in the chainer, a part is a polyline of its own, its
// points in order: what the chainer would hand on at its last segment.
void ChainedPolylineWriter::write_part(const double* pos, const double* m, int32_t count,
                                       bool relative) {
  std::size_t open = 0;
  on_chain([&](auto& chain) { open = chain.chainer.open_vertices(); });
  if (open != 0 || v_count > INT32_MAX - count || l_count > INT32_MAX - (count - 1)) {
    TQwriter::write_part(pos, m, count, relative);
    return;
  }
  if (v_count == 0) first_vertex(!relative, m != nullptr);
  part_.resize(static_cast<std::size_t>(count));
  ChainPoint* out = part_.data();
  for (int32_t i = 0; i < count; ++i) {
    const double* p = pos + 3 * static_cast<std::size_t>(i);
    if (relative) {
      const float rel[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                            static_cast<float>(p[2])};
      out[i] = point_of(rel);
    } else {
      out[i] = point_of(p, m ? m[i] : 0.0);
    }
  }
  v_count += count;
  l_count += count - 1;
  head_once();
  write_polyline(ChainedPolyline{false, count, out, offset_d, absolute_points_, measured_, l_row});
}

void ChainedPolylineWriter::write_line(const int idx[2], const bool final[2]) {
  check_segment_count(l_count);
  on_chain([&](auto& chain) { chain.chainer.add_segment(idx, final, l_row); });
  l_count++;
}

void ChainedPolylineWriter::write_finalized(int idx) {
  on_chain([&](auto& chain) { chain.chainer.finalize_vertex(idx); });
}

void ChainedPolylineWriter::finalize_cell(int /*cell*/) {
  message("WARNING: finalize_cell not implemented\n");
}

void ChainedPolylineWriter::head_once() {
  if (head_written_) return;
  head_written_ = true;
  write_head();
}

void ChainedPolylineWriter::hand_on(bool ring, const ChainPoint* points, int32_t count,
                                    int32_t row) {
  head_once();
  write_polyline(ChainedPolyline{ring, count, points, offset_d, absolute_points_, measured_, row});
}

// The points in the scratch file are part of the output: losing them is a
// failed write.
void ChainedPolylineWriter::spill_failed(const char* reason) { report_write_error(reason); }

void ChainedPolylineWriter::close(bool close_file) {
  close_counts();
  on_chain([](auto& chain) { chain.chainer.flush(); });
  head_once();  // a run without polylines still gets a complete file
  write_tail(close_file);
  float_chain_.reset();
  double_chain_.reset();
  measured_chain_.reset();
}
