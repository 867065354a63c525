#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "formats/segment_chainer.h"
#include "lines/tqwriter.h"

// The float position given to write_vertex, relative to offset_d.
struct ShpPoint {
  float xyz[3];
};

// Writes the surviving polylines as a PolyLineZ shapefile: one record of
// one part per connected polyline, appended the moment it is complete,
// with its .shx record and .dbf row (ID, ELEV) at the same time.
class TQwriter_shp : public TQwriter, private PolylineSink<ShpPoint> {
 public:
  using TQwriter::write_line;
  using TQwriter::write_vertex;

  TQwriter_shp();
  ~TQwriter_shp() override;

  // `file_name` names the .shp; the side files are made beside it. Null
  // (standard output) is refused, as a shapefile needs seeking back.
  bool open(std::FILE* stream, const char* file_name);
  void write_vertex(const float pos[3]) override;
  void write_line(const int idx[2], const bool final[2]) override;
  void write_finalized(int idx) override;
  void finalize_cell(int cell) override;
  void close(bool close_file) override;

  // Largest size of the .shp and .shx in 16-bit words (their length field).
  static constexpr int64_t kMaxFileWords = 0x7fffffff;
  void set_size_limit_words(int64_t words) { size_limit_words_ = words; }

 private:
  void write_polyline(bool ring, const ShpPoint* const* points, int32_t count) override;
  void write_header();
  void patch_header();
  void finish_dbf();
  bool put(std::FILE* stream, const void* bytes, std::size_t n);
  void side_error(bool shx);  // reported once per side file
  void finish_side(std::FILE*& stream, bool shx);
  double abs(int k, float rel) const { return (offset_d ? offset_d[k] : 0.0) + rel; }

  std::FILE* shp_ = nullptr;
  std::FILE* shx_ = nullptr;
  std::FILE* dbf_ = nullptr;
  std::string shx_name_, dbf_name_;
  std::unique_ptr<SegmentChainer<ShpPoint>> chainer_;
  int32_t num_records_ = 0;
  int64_t file_length_ = 50;  // .shp in 16-bit words
  int64_t size_limit_words_ = kMaxFileWords;
  bool header_written_ = false;
  bool truncated_ = false;
  bool shx_error_ = false, dbf_error_ = false;
  std::vector<unsigned char> record_;  // reused: grows to the largest record
};

// Factory hook: constructs and opens a shapefile writer on `stream`.
TQwriter* make_shp_writer(std::FILE* stream, const char* file_name);
