#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "io/block_output.h"
#include "stream/chained_polyline_writer.h"

// Writes the surviving polylines as an SVG picture: one <path> per
// connected polyline, written the moment it is complete (a ring closes
// with "Z" instead of repeating its first point). Units are the input's,
// the y axis flipped. With a declared box the coordinates count from its
// upper left corner (min x, max y), rounded to about 1/10000 of the box,
// and the viewBox is the box plus a margin of one stroke width. Without
// one they are the relative positions themselves (y negated); the viewBox
// is then filled in at close from what was written, when the stream can
// be rewritten in place; otherwise the picture has none. A <desc> says
// how to get back to absolute coordinates.
class TQwriter_svg : public ChainedPolylineWriter {
 public:
  TQwriter_svg();
  ~TQwriter_svg() override;

  bool open(std::FILE* stream);
  // Light red, thinner lines (for what a run removed); before the first
  // polyline. The default is dark blue.
  void set_pale(bool pale) { pale_ = pale; }

 private:
  void write_head() override;
  void write_polyline(const ChainedPolyline& line) override;
  void write_tail(bool close_file) override;

  void put(const char* text, std::size_t size);
  void put(const char* text);
  void put_coordinate(double value);
  void put_point(const ChainedPolyline& line, int32_t i);
  void fill_in_view_box();

  std::FILE* stream_ = nullptr;
  BlockOutput out_;
  int64_t start_ = -1;  // stream position at open; -1 when not seekable
  bool pale_ = false;
  bool boxed_ = false;         // coordinates relative to the declared box
  double origin_[2] = {0, 0};  // relative x, y of the picture's (0, 0)
  int decimals_ = 0;           // boxed: fixed decimals of every coordinate
  // Without a box: where the root tag keeps room for the viewBox, and the
  // extent of the points written.
  int64_t view_box_at_ = -1;
  bool any_point_ = false;
  double lo_[2] = {0, 0}, hi_[2] = {0, 0};
};
