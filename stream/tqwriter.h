#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "stream/comment_list.h"

class AttributeRows;

// Abstract sink of a line stream. Open while v_count != -1.
// Concrete writers that override one overload of write_vertex/write_line
// bring the others back with `using TQwriter::write_vertex;` etc.
class TQwriter {
 public:
  TQwriter() = default;
  TQwriter(const TQwriter&) = delete;
  TQwriter& operator=(const TQwriter&) = delete;
  virtual ~TQwriter();  // warns if still open

  virtual void add_comment(const char* comment);
  virtual void set_nverts(int n);
  virtual void set_nlines(int n);
  virtual void set_offset(const double offset[3]);
  virtual void set_bounding_box(const double min[3], const double max[3]);
  virtual void set_bounding_box(const float min[3], const float max[3]);
  // An absolute position; formats that store floats narrow it relative to
  // offset_d, formats that store doubles keep it.
  virtual void write_vertex(const double pos[3]);
  // An absolute position with its M value; formats without M drop it.
  virtual void write_vertex_m(const double pos[3], double m);
  // Whether write_vertex_m's values reach the output.
  virtual bool keeps_m() const { return false; }
  // The fields the polylines carry, before the first vertex; formats
  // without attributes ignore them. `rows` outlives the writer's close.
  virtual void set_attributes(const AttributeRows* rows);
  // A position relative to offset_d, as the stream formats hold it.
  virtual void write_vertex(const float pos[3]) = 0;
  virtual void write_line(int idx0, int idx1, bool final0, bool final1);
  virtual void write_line(int idx0, int idx1);
  virtual void write_line(const int idx[2]);
  virtual void write_line(const int idx[2], const bool final[2]) = 0;
  virtual void write_finalized(int idx) = 0;
  // A polyline of `count` (at least 2) new vertices, told as V0 V1 L V2 L
  // ... with every segment finalizing its first vertex and the last segment
  // both. `pos` holds x, y, z of each point, absolute, or relative to
  // offset_d and narrowed to float when `relative`; `m` one M each
  // (write_vertex_m; null: none).
  virtual void write_part(const double* pos, const double* m, int32_t count, bool relative);
  virtual void finalize_cell(int cell) = 0;
  virtual void close(bool close_file);

  // Name used in write-error messages: the file name, or "stdout".
  void set_output_name(const char* name) { output_name_ = name ? name : "stdout"; }
  const std::string& output_name() const { return output_name_; }
  // Whether a write failed (reported already): the output is then not
  // put in place.
  bool write_failed() const { return write_failed_; }

  int32_t ncomments = 0;
  CommentList comments;
  // The row (slot of set_attributes' rows) of the segments written next;
  // -1: none.
  int32_t l_row = -1;
  int32_t nverts = -1, nlines = -1;    // declared; after close, written
  int32_t v_count = -1, l_count = -1;  // -1 while not open
  // Null when absent; point into own_*.
  double* offset_d = nullptr;
  float* bb_min_f = nullptr;
  float* bb_max_f = nullptr;

 protected:
  // The bookkeeping every close does first: count warnings, counts moved
  // into nverts/nlines, counters back to -1.
  void close_counts();
  // Flushes `stream` and, when `close_it`, closes it (never stdout).
  // On any failure prints "ERROR: cannot write output '%s'\n  %s\n" (the
  // system's reason) once and raises exit status 2. Returns false on
  // failure.
  bool finish_stream(std::FILE* stream, bool close_it);
  // Reports a write failure once per writer, as finish_stream does; the
  // reason is `reason`, else errno's text.
  void report_write_error(const char* reason = nullptr);
  // For a failure the writer reports itself (a side file).
  void set_write_failed() { write_failed_ = true; }

  double own_offset_[3] = {0, 0, 0};
  float own_bb_min_[3] = {0, 0, 0};
  float own_bb_max_[3] = {0, 0, 0};

 private:
  std::string output_name_ = "stdout";
  bool write_error_reported_ = false;
  bool write_failed_ = false;
};
