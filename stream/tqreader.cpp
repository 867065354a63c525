/*
 * Supplies what line-stream readers share: the event fields, the counts, storage for offset and
 * bounding box, and a batch form of next_event(). reset_event_fields() moves v_count from -1 to 0,
 * which marks the reader open, and close_counts() moves it back after saving the counts read. The
 * destructor warns when that last step was left out.
 */
#include "stream/tqreader.h"

#include "io/gzip_input.h"
#include "io/messages.h"

TQreader::~TQreader() {
  if (v_count != -1)
    message("WARNING: classes derived from TQreader should implement their own close() function\n");
}

void TQreader::make_offset() {
  if (!offset_d) offset_d = own_offset_;
}

void TQreader::make_bounding_box() {
  if (!bb_min_f) bb_min_f = own_bb_min_;
  if (!bb_max_f) bb_max_f = own_bb_max_;
}

void TQreader::add_comment(const char* text, std::size_t length) {
  comments.add(text, length);
  ncomments = comments.size();
}

void TQreader::reset_event_fields() {
  v_idx = -1;
  v_pos[0] = v_pos[1] = v_pos[2] = 0;
  l_idx[0] = l_idx[1] = -1;
  l_final[0] = l_final[1] = false;
  final_idx = cell_idx = -1;
  v_count = l_count = 0;
}

int32_t TQreader::end_of_stream() {
  if (nverts != -1 && nverts != v_count)
    message("WARNING: wrong vertex count: v_count (%d) != nverts (%d)\n", v_count, nverts);
  if (nlines != -1 && nlines != l_count)
    message("WARNING: wrong line count: l_count (%d) != nlines (%d)\n", l_count, nlines);
  return TQ_END;
}

void TQreader::close_counts() {
  nverts = v_count;
  nlines = l_count;
  v_count = -1;
  l_count = -1;
}

void TQreader::release_stream(std::FILE** stream, bool close_file) {
  if (close_file && *stream && *stream != stdin) close_input_stream(*stream);
  *stream = nullptr;
}

void TQreader::start_bounding_box(const float pos[3]) {
  for (int k = 0; k < 3; ++k) bb_min_f[k] = bb_max_f[k] = pos[k];
}

void TQreader::extend_bounding_box(const float pos[3]) {
  for (int k = 0; k < 3; ++k) {
    // One test or the other is enough because the box starts with both corners on one vertex, so
    // no coordinate is below the minimum and above the maximum at once. NaN fails both tests and
    // widens nothing.
    if (pos[k] < bb_min_f[k])
      bb_min_f[k] = pos[k];
    else if (pos[k] > bb_max_f[k])
      bb_max_f[k] = pos[k];
  }
}

// The subtraction is done in double and the small difference is narrowed: 5000000.2 with offset
// 5000000 gives about 0.2, while floats near five million are 0.5 apart.
void TQreader::relative_pos(float out[3]) const {
  for (int k = 0; k < 3; ++k)
    out[k] = static_cast<float>(v_absolute && offset_d ? v_pos[k] - offset_d[k] : v_pos[k]);
}

int32_t TQreader::next_events(TQevent* out, int32_t /*max*/) {
  const int32_t type = next_event();
  // A negative type still counts as one event, so that the caller gets to see it; 0 is kept for
  // the end.
  if (type == TQ_END) return 0;
  describe(type, out);
  return 1;
}

void TQreader::describe(int32_t type, TQevent* out) const {
  out->type = type;
  switch (type) {
    case TQ_VERTEX:
      out->idx[0] = v_idx;
      for (int k = 0; k < 3; ++k) out->pos[k] = v_pos[k];
      out->m = v_m;
      break;
    case TQ_LINE:
      for (int k = 0; k < 2; ++k) {
        out->idx[k] = l_idx[k];
        out->final[k] = l_final[k];
      }
      break;
    case TQ_FINALIZED:
      out->idx[0] = final_idx;
      break;
    case TQ_CELL:
      out->idx[0] = cell_idx;
      break;
    default:  // unreadable: nothing to say
      break;
  }
}

bool TQreader::compute_bounding_box() {
  make_bounding_box();
  int32_t event;
  float pos[3];
  while ((event = next_event()) > 0) {
    if (event != TQ_VERTEX) continue;
    relative_pos(pos);
    start_bounding_box(pos);
    break;
  }
  // No vertex came, so the corners stay as make_bounding_box() left them.
  if (event <= 0) return true;
  while ((event = next_event()) > 0) {
    if (event != TQ_VERTEX) continue;
    relative_pos(pos);
    extend_bounding_box(pos);
  }
  return true;
}

bool TQreader::get_pos_d(double out[3], const double in[3]) {
  // Positions that are absolute already pass through unchanged, yet the result still tells whether
  // an offset exists.
  for (int k = 0; k < 3; ++k) out[k] = offset_d && !v_absolute ? in[k] + offset_d[k] : in[k];
  return offset_d != nullptr;
}

void TQreader::close(bool /*close_file*/) {
  message("WARNING: classes derived from TQreader should implement their own close() function\n");
}
