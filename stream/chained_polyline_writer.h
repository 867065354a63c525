#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "stream/segment_chainer.h"
#include "stream/tqwriter.h"

// A written vertex as the chainer holds it, at the precision it was given
// in: the float of write_vertex(const float[3]) relative to offset_d
// (widened exactly), or the absolute double of write_vertex(const
// double[3]). Which of the two a writer holds is fixed by its first vertex.
struct ChainPoint {
  double xyz[3];
  double m;  // write_vertex_m's M value; 0 otherwise
};

// One complete polyline: `count` points (at least 2) in order; a ring
// repeats its first point at the end.
struct ChainedPolyline {
  bool ring;
  int32_t count;
  const ChainPoint* data;  // the points, contiguous
  const double* offset;    // the writer's offset_d; null when it has none
  bool absolute_points;    // data holds absolute doubles, not relative floats
  bool measured;           // the points came with M values (write_vertex_m)
  int32_t row;             // the row of the segments (l_row); -1 none

  // Axis k (0 x, 1 y, 2 z) of point i, relative to offset_d as a float:
  // the float that was written, or the absolute double narrowed.
  float relative(int32_t i, int k) const {
    const double v = data[i].xyz[k];
    return static_cast<float>(absolute_points && offset ? v - offset[k] : v);
  }
  // Axis k of point i, absolute: offset_d[k] + the relative float in
  // double precision (the float itself without offset_d), or the double
  // that was written, unchanged.
  double absolute(int32_t i, int k) const {
    const double v = data[i].xyz[k];
    return !absolute_points && offset ? offset[k] + v : v;
  }
};

// Base of the writers that write whole polylines. It joins the vertices,
// segments and finalizations it is given into polylines (SegmentChainer)
// and calls the format's hooks:
//   write_head()             once, just before the first polyline, or at
//                            close when there was none;
//   write_polyline(line)     for each polyline, the moment it is complete;
//   write_tail(close_file)   at close, after the polylines still open and
//                            the head: the last output, then flush and,
//                            when close_file, close the format's streams
//                            (never stdout).
// offset_d, bb_min_f and bb_max_f are the TQwriter's, as set so far. A
// format's open() binds its streams, then calls start_chain().
class ChainedPolylineWriter : public TQwriter {
 public:
  using TQwriter::write_line;
  using TQwriter::write_vertex;

  ~ChainedPolylineWriter() override;

  // Chainer records and buffers in use, over every kind of points.
  static std::size_t chain_records_in_use();

  void write_vertex(const float pos[3]) final;
  void write_vertex(const double pos[3]) final;
  void write_vertex_m(const double pos[3], double m) final;
  void write_line(const int idx[2], const bool final[2]) final;
  void write_finalized(int idx) final;
  void write_part(const double* pos, const double* m, int32_t count, bool relative) final;
  void finalize_cell(int cell) final;  // only warns
  void close(bool close_file) final;

  // Bytes of open points held in memory before they spill to a scratch
  // file; for the chains made after it.
  void set_spill_budget(std::size_t bytes) { spill_budget_ = bytes; }

 protected:
  ChainedPolylineWriter();
  // Counts to 0, no head written yet.
  void start_chain();

 private:
  virtual void write_head() = 0;
  virtual void write_polyline(const ChainedPolyline& line) = 0;
  virtual void write_tail(bool close_file) = 0;

  // The chainer holds each vertex as small as the writer's kind of points
  // allows, fixed by the first vertex: relative floats, absolute doubles,
  // or doubles with M. Polylines reach the format as ChainPoints.
  struct FloatPoint {
    float xyz[3];
  };
  struct DoublePoint {
    double xyz[3];
  };
  template <class P>
  class Chain;  // a chainer and the sink that hands its polylines on
  template <class F>
  void on_chain(F&& f);
  // The first vertex decides the kind of points.
  void first_vertex(bool absolute, bool measured);
  // Hands a polyline of the chainer to the format, the head first.
  void hand_on(bool ring, const ChainPoint* points, int32_t count, int32_t row);
  // The chainer's scratch file failed.
  void spill_failed(const char* reason);

  void head_once();
  // A vertex as the chainer holds it (write_vertex's conversions).
  ChainPoint point_of(const float pos[3]) const;
  ChainPoint point_of(const double pos[3], double m) const;

  std::unique_ptr<Chain<FloatPoint>> float_chain_;
  std::unique_ptr<Chain<DoublePoint>> double_chain_;
  std::unique_ptr<Chain<ChainPoint>> measured_chain_;
  std::size_t spill_budget_ = SegmentChainer<ChainPoint>::kSpillBudget;
  bool head_written_ = false;
  bool absolute_points_ = false;
  bool measured_ = false;
  std::vector<ChainPoint> part_;  // reused: a part, a polyline widened
};
