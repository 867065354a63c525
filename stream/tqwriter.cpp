/*
 * Reduces the many ways of writing vertices and segments to the two array forms a format must
 * implement: absolute positions become floats relative to offset_d, and index pairs and whole
 * polylines become single calls. An offset has to exist before a position can be narrowed, so a
 * missing one is taken from the box or the first vertex, with a warning. Closing saves the counts
 * and flushes the stream; a write failure is remembered, reported once and raised as the exit
 * status.
 */
#include "stream/tqwriter.h"

#include <cerrno>
#include <cstring>

#include "io/messages.h"

TQwriter::~TQwriter() {
  if (v_count != -1)
    message("WARNING: classes derived from TQwriter should implement their own close() function\n");
}

void TQwriter::add_comment(const char* comment) {
  comments.add(comment);
  ncomments = comments.size();
}

void TQwriter::set_nverts(int n) { nverts = n; }

void TQwriter::set_nlines(int n) { nlines = n; }

void TQwriter::set_offset(const double offset[3]) {
  if (!offset_d) offset_d = own_offset_;
  for (int k = 0; k < 3; ++k) offset_d[k] = offset[k];
}

void TQwriter::set_bounding_box(const double min[3], const double max[3]) {
  if (!offset_d) {
    // With x from 100 to 300 and no offset yet, the offset becomes 200 and the box is stored as
    // -100 to 100.
    const double centre[3] = {(min[0] + max[0]) * 0.5, (min[1] + max[1]) * 0.5,
                              (min[2] + max[2]) * 0.5};
    set_offset(centre);
    message("WARNING: offset_d set implicitely\n");
  }
  if (!bb_min_f) bb_min_f = own_bb_min_;
  if (!bb_max_f) bb_max_f = own_bb_max_;
  for (int k = 0; k < 3; ++k) {
    bb_min_f[k] = static_cast<float>(min[k] - offset_d[k]);
    bb_max_f[k] = static_cast<float>(max[k] - offset_d[k]);
  }
}

void TQwriter::set_bounding_box(const float min[3], const float max[3]) {
  if (!bb_min_f) bb_min_f = own_bb_min_;
  if (!bb_max_f) bb_max_f = own_bb_max_;
  for (int k = 0; k < 3; ++k) {
    bb_min_f[k] = min[k];
    bb_max_f[k] = max[k];
  }
}

void TQwriter::write_vertex(const double pos[3]) {
  // Without an offset the first position becomes it, and is itself written as 0, 0, 0.
  if (!offset_d) {
    set_offset(pos);
    message("WARNING: offset_d set implicitely\n");
  }
  const float rel[3] = {static_cast<float>(pos[0] - offset_d[0]),
                        static_cast<float>(pos[1] - offset_d[1]),
                        static_cast<float>(pos[2] - offset_d[2])};
  write_vertex(rel);
}

void TQwriter::write_vertex_m(const double pos[3], double /*m*/) { write_vertex(pos); }

void TQwriter::set_attributes(const AttributeRows* /*rows*/) {}

void TQwriter::write_line(int idx0, int idx1, bool final0, bool final1) {
  const int idx[2] = {idx0, idx1};
  const bool fin[2] = {final0, final1};
  write_line(idx, fin);
}

void TQwriter::write_line(int idx0, int idx1) { write_line(idx0, idx1, false, false); }

void TQwriter::write_line(const int idx[2]) { write_line(idx[0], idx[1], false, false); }

void TQwriter::write_part(const double* pos, const double* m, int32_t count, bool relative) {
  int idx[2] = {-1, -1};
  bool fin[2] = {true, false};
  for (int32_t i = 0; i < count; ++i) {
    const double* p = pos + 3 * static_cast<std::size_t>(i);
    idx[0] = idx[1];
    // v_count is the index the next vertex will get, so it is read before the vertex is written,
    // and write_vertex has to count it. Three points from v_count 7 give vertices 7 and 8, segment
    // 7*-8, vertex 9 and segment 8*-9*, where * marks a final end.
    idx[1] = v_count;
    if (m) {
      write_vertex_m(p, m[i]);
    } else if (!relative) {
      write_vertex(p);
    } else {
      const float rel[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                            static_cast<float>(p[2])};
      write_vertex(rel);
    }
    if (i == 0) continue;
    fin[1] = i == count - 1;
    write_line(idx, fin);
  }
}

void TQwriter::close(bool /*close_file*/) {
  message("WARNING: classes derived from TQwriter should implement their own close() function\n");
}

void TQwriter::close_counts() {
  if (nverts != -1 && nverts != v_count)
    message("WARNING: set nverts %d but v_count %d\n", nverts, v_count);
  if (nlines != -1 && nlines != l_count)
    message("WARNING: set nlines %d but l_count %d\n", nlines, l_count);
  nverts = v_count;
  nlines = l_count;
  v_count = -1;
  l_count = -1;
}

void TQwriter::report_write_error(const char* reason) {
  // errno is saved before later calls can change it; 0 would name no cause, so EIO takes its
  // place.
  const int error = errno ? errno : EIO;
  write_failed_ = true;
  if (write_error_reported_) return;
  write_error_reported_ = true;
  message("ERROR: cannot write output '%s'\n  %s\n", output_name_.c_str(),
          reason ? reason : std::strerror(error));
  raise_exit_status(kExitData);
}

bool TQwriter::finish_stream(std::FILE* stream, bool close_it) {
  if (!stream) return true;
  bool ok = std::fflush(stream) == 0 && !std::ferror(stream);
  // The stream is closed even after a failed flush, so that its handle is not leaked.
  if (close_it && stream != stdout) {
    if (std::fclose(stream) != 0) ok = false;
  }
  if (!ok) report_write_error();
  return ok;
}
