/*
 * Turns the text of a poly file into vertex and segment events, always reading one line ahead of
 * the event it delivers. open takes the vertices header and the first vertex line, whose number
 * becomes the base subtracted from the indices; next_event then delivers the counted vertices,
 * reads the lines header when the first segment is due, and goes on with the segments. Once no
 * line is held, because one was dropped or the input ran out, next_event only ends the stream.
 * compute_bounding_box consumes the same lines, so it must run between open and the first event.
 */
#include "formats/tqreader_poly.h"

#include <algorithm>
#include <cctype>

#include "io/messages.h"
#include "io/text_numbers.h"
#include "stream/index_limits.h"
#include "stream/stream_mode.h"

namespace {
// Only the first two characters are looked at for '#'.
bool is_skippable(const char* line) {
  // Testing line[0] first keeps line[1] inside the string; an empty line falls through the loop
  // and counts as blank.
  if (line[0] == '#' || (line[0] && line[1] == '#')) return true;
  for (const char* p = line; *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

// Like sscanf with n "%d" then "%s" conversions: the number of items
// stored before the first one that is missing.
int scan_header(const char* s, int32_t* ints, int nints, int nwords) {
  int items = 0;
  for (int i = 0; i < nints; ++i, ++items)
    if (!(s = scan_int(s, &ints[i]))) return items;
  const char* word;
  for (int i = 0; i < nwords; ++i, ++items)
    if (!(s = scan_word(s, &word))) return items;
  return items;
}

// Numbers from the file are arbitrary: differences wrap instead of
// overflowing.
int32_t minus(int32_t a, int32_t b) {
  // Unsigned subtraction wraps by definition: INT32_MIN minus 1 gives INT32_MAX.
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
}  // namespace

bool TQreader_poly::read_line() {
  char* line = lines_.next();
  have_line_ = line != nullptr;
  // At the end line_ points to an empty string, so a later scan finds nothing instead of following
  // a null pointer.
  line_ = have_line_ ? line : no_line_;
  return have_line_;
}

bool TQreader_poly::skip() {
  while (is_skippable(line_)) {
    ++skipped_;
    if (!read_line()) {
      message("ERROR: running out of data after skipping %d comments in *.poly file\n", skipped_);
      raise_exit_status(kExitData);
      return false;
    }
  }
  return true;
}

bool TQreader_poly::open(std::FILE* stream, const char* file_name) {
  if (!stream) return false;
  if (stream == stdin && !set_text_mode(stdin))
    message("ERROR: cannot set stdin to text (translated) mode\n");
  stream_ = stream;
  lines_.open(stream);
  skipped_ = 0;
  index_base_ = 0;
  // Nothing but comments and empty lines: not a poly file at all.
  bool have = read_line();
  for (; have && is_skippable(line_); have = read_line()) ++skipped_;
  if (!have) {
    message("ERROR: poly file '%s' has no vertices header\n", file_name ? file_name : "stdin");
    return false;
  }
  int32_t header[3] = {nverts, 0, 0};
  const int items = scan_header(line_, header, 3, 2);
  nverts = header[0];
  // Exactly four fields are accepted: "8 2 1 0" scans as 4 items, while a fifth word, even the
  // start of a trailing comment, makes 5 and is refused.
  if (items != 4) {
    drop_line();
    message("ERROR: corrupt vertices header in *.poly file\n");
    return false;
  }
  // "8 2 1 0" gives 3, so scan_vertex reads a z; "8 2 0 0" gives 2 and z becomes 0. The sum is
  // taken in 64 bits because two large fields could overflow 32.
  coordinates_ = static_cast<int32_t>(
      std::clamp<int64_t>(int64_t{header[1]} + header[2], INT32_MIN, INT32_MAX));
  if (read_line()) {
    // The line stays held, so next_event delivers this vertex too, as index 0. If skip runs out of
    // data, open still succeeds and the first event ends the stream.
    if (skip()) scan_int(line_, &index_base_);
  } else {
    message("ERROR: running out of data in *.poly file after reading 0 of %d vertices\n", nverts);
    // Declared vertices that never come are damage, read as a file cut
    // later would be: nothing delivered, status 2.
    if (nverts <= 0) return false;
    raise_exit_status(kExitData);
  }
  post_order = false;
  reset_event_fields();
  return true;
}

void TQreader_poly::scan_vertex(int32_t* index, float pos[3]) const {
  int32_t number;
  const char* s = scan_int(line_, &number);
  if (!s) return;  // what a scan does not reach keeps its contents
  *index = minus(number, index_base_);
  if (coordinates_ < 3) {
    scan_floats(s, pos, 2);
    pos[2] = 0;
  } else {
    scan_floats(s, pos, 3);
  }
}

bool TQreader_poly::scan_lines_header() {
  int32_t header[1] = {nlines};
  const int items = scan_header(line_, header, 1, 2);
  nlines = header[0];
  return items == 2;
}

// Every -1 leaves no line held, so a further next_event ends the stream instead of trying the
// header again.
int TQreader_poly::start_segments() {
  if (!skip()) return -1;
  if (!scan_lines_header()) {
    drop_line();
    message("ERROR: corrupt lines header in *.poly file\n");
    raise_exit_status(kExitData);
    return -1;
  }
  if (nlines == 0) {
    drop_line();
    return 0;
  }
  if (!read_line()) {
    message("ERROR: running out of data in *.poly file after reading 0 of %d lines\n", nlines);
    raise_exit_status(kExitData);
    return -1;
  }
  return skip() ? 1 : -1;
}

int32_t TQreader_poly::next_event() {
  if (!have_line_) return end_of_stream();
  if (v_count < nverts) {
    check_vertex_count(v_count);
    float pos[3];
    relative_pos(pos);
    scan_vertex(&v_idx, pos);
    for (int k = 0; k < 3; ++k) v_pos[k] = pos[k];
    v_count++;
    if (!read_line() && v_count < nverts) {
      message("WARNING: early end of poly file after %d of %d vertices\n", v_count, nverts);
      raise_exit_status(kExitData);
    }
    return TQ_VERTEX;
  }
  // A count of -1 also passes: start_segments then replaces it from the header, and a header that
  // itself says -1 lets segments run to the end of the input without a warning.
  if (l_count < nlines || nlines == -1) {
    if (l_count == 0) {
      const int started = start_segments();
      if (started < 0) return -1;
      if (started == 0) return end_of_stream();
    }
    check_segment_count(l_count);
    int32_t fields[3] = {0, l_idx[0], l_idx[1]};
    const int n = scan_ints(line_, fields, 3);
    // The first field is scanned but not used. With base 1, "7 3 4" gives 2 and 3; the short line
    // "7 3" sets only l_idx[0] and leaves l_idx[1] from the segment before.
    for (int i = 0; i < 2; ++i)
      if (n > i + 1) l_idx[i] = minus(fields[i + 1], index_base_);
    l_count++;
    if (!read_line() && l_count < nlines) {
      message("WARNING: early end of *.poly file after %d of %d lines\n", l_count, nlines);
      raise_exit_status(kExitData);
    }
    return TQ_LINE;
  }
  drop_line();
  return end_of_stream();
}

// Returns true even when the data runs out; damage shows only in the message and exit status.
// Afterwards v_count equals nverts, so vertices can be delivered only by a newly opened reader.
bool TQreader_poly::compute_bounding_box() {
  make_bounding_box();
  // Needs a freshly opened reader: the current line is the first vertex.
  if (!have_line_ || v_count != 0 || nverts <= 0) return true;
  int32_t ignored = 0;
  float pos[3];
  relative_pos(pos);
  scan_vertex(&ignored, pos);
  start_bounding_box(pos);
  for (int k = 0; k < 3; ++k) v_pos[k] = pos[k];
  v_count = 1;
  while (v_count < nverts) {
    if (!read_line()) {
      message("ERROR: running out of data in *.poly file after reading %d of %d points\n", v_count,
              nverts);
      raise_exit_status(kExitData);
      return true;
    }
    scan_vertex(&ignored, pos);
    extend_bounding_box(pos);
    for (int k = 0; k < 3; ++k) v_pos[k] = pos[k];
    v_count++;
  }
  if (!read_line()) {
    message("ERROR: running out of data in *.poly file after reading %d of %d points\n", v_count,
            nverts);
    raise_exit_status(kExitData);
    return true;
  }
  if (!skip()) return true;
  // This makes nlines known early. The header line stays held, and start_segments scans it again
  // if events are asked for next.
  if (!scan_lines_header()) {
    message("ERROR: corrupt lines header in *.poly file: %s", line_);
    raise_exit_status(kExitData);
    drop_line();
  }
  return true;
}

void TQreader_poly::close(bool close_file) {
  // The totals grow to what was delivered, so a segment count of -1 becomes the real number; this
  // must come before the counters are reset.
  if (v_count > nverts) nverts = v_count;
  if (l_count > nlines) nlines = l_count;
  v_count = -1;
  l_count = -1;
  if (skipped_) message("WARNING: skipped %d comment(s) or empty line(s).\n", skipped_);
  release_stream(&stream_, close_file);
  skipped_ = 0;
  have_line_ = false;
  line_ = no_line_;
  lines_.close();
}
