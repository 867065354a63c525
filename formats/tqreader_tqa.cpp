#include "formats/tqreader_tqa.h"

#include <cctype>
#include <cstring>

#include "io/messages.h"
#include "io/text_numbers.h"
#include "stream/stream_mode.h"

namespace {
bool is_body_letter(char c) { return c == 'v' || c == 'l' || c == 'x'; }
}  // namespace

bool TQreader_tqa::read_line() {
  // At end of stream line_ points at the empty no_line_ instead of null, so looking at line_[0]
  // still reads a terminator.
  char* line = lines_.next();
  have_line_ = line != nullptr;
  line_ = have_line_ ? line : no_line_;
  return have_line_;
}

void TQreader_tqa::skip_line(bool in_header) {
  // The line's own length: a NUL ends no line.
  std::size_t n = have_line_ ? lines_.length() : 0;
  if (n > 0 && line_[n - 1] == '\n') --n;
  if (n == 0) return;
  const bool shown = skipped_.count();
  // Text is printable ASCII and white space; anything else is binary,
  // which no tqa holds: a data error, said at least once. White space
  // other than the blank (a tab after the letter) is unprintable but no
  // binary byte: said for a line shown, an error only in the header, where
  // no such line belongs.
  bool unprintable = false, binary = false;
  for (std::size_t i = 0; i < n && !binary; ++i) {
    const unsigned char c = static_cast<unsigned char>(line_[i]);
    if (std::isprint(c)) continue;
    unprintable = true;
    binary = !std::isspace(c);
  }
  if (binary) {
    if (shown || !binary_said_) message("FATAL ERROR: input file seems to be binary\n");
    binary_said_ = true;
    raise_exit_status(kExitData);
  } else if (unprintable && shown) {
    message(in_header ? "FATAL ERROR: input file seems to be binary\n"
                      : "WARNING: input file seems to be binary\n");
  }
  if (unprintable && !binary && in_header) raise_exit_status(kExitData);
  for (std::size_t i = 0; i < n; ++i)
    if (line_[i] == '\0') line_[i] = '?';
  const std::size_t cut = n < 10 ? n : 10;
  line_[cut] = '\0';
  if (shown)
    message("WARNING: skipping line '%s...'.\n", line_);
  else if (skipped_.seen() == RepeatedMessage::kShown + 1)
    message("WARNING: skipping more than 5 lines. being quiet.\n");
}

bool TQreader_tqa::open(std::FILE* stream) {
  if (!stream) return false;
  if (stream == stdin && !set_text_mode(stdin))
    message("ERROR: cannot set stdin to text (translated) mode\n");
  stream_ = stream;
  lines_.open(stream);
  skipped_.reset();
  binary_said_ = false;
  pending_.clear();
  read_line();
  while (have_line_ && !is_body_letter(line_[0])) {
    const char* s = line_ + 1;
    const char* word;
    if (std::strstr(line_, "nverts")) {
      if (const char* p = scan_word(s, &word)) scan_int(p, &nverts);
    } else if (std::strstr(line_, "nlines")) {
      if (const char* p = scan_word(s, &word)) scan_int(p, &nlines);
    } else if (std::strstr(line_, "offset_d")) {
      make_offset();
      if (const char* p = scan_word(s, &word))
        for (int k = 0; k < 3 && p; ++k) p = scan_double(p, &offset_d[k]);
    } else if (std::strstr(line_, "bb_min")) {
      if (!bb_min_f) bb_min_f = own_bb_min_;
      if (const char* p = scan_word(s, &word)) scan_floats(p, bb_min_f, 3);
    } else if (std::strstr(line_, "bb_max")) {
      if (!bb_max_f) bb_max_f = own_bb_max_;
      if (const char* p = scan_word(s, &word)) scan_floats(p, bb_max_f, 3);
    } else if (line_[0] == '#') {
      if (const char* end = scan_word(s, &word))
        add_comment(word, static_cast<std::size_t>(end - word));
    } else {
      skip_line(true);
    }
    read_line();
  }
  // A stream without elements is an empty stream, not a failure: an empty
  // cleaning result is written as an empty file and must read back.
  post_order = false;
  if (have_line_) {
    if (line_[0] == 'l')
      post_order = true;
    else if (line_[0] != 'v')
      message("WARNING: cannot determine order. assuming pre-order.\n");
  }
  reset_event_fields();
  return true;
}

int32_t TQreader_tqa::next_event() {
  pending_.clear();
  while (have_line_) {
    const char* s = line_;
    if (s[0] == 'v' && s[1] == ' ') {
      count_vertex();
      // Coordinates a line leaves out keep the previous vertex's values.
      float pos[3] = {static_cast<float>(v_pos[0]), static_cast<float>(v_pos[1]),
                      static_cast<float>(v_pos[2])};
      scan_floats(s + 1, pos, 3);
      for (int k = 0; k < 3; ++k) v_pos[k] = pos[k];
      read_line();
      return TQ_VERTEX;
    }
    if (s[0] == 'l' && s[1] == ' ') {
      scan_ints(s + 1, l_idx, 2);
      count_segment();
      read_line();
      return TQ_LINE;
    }
    if (s[0] == 'x' && s[1] == ' ') {
      if (std::strncmp(s + 2, "cell", 4) == 0) {
        scan_int(s + 6, &cell_idx);
        read_line();
        return TQ_CELL;
      }
      scan_int(s + 1, &final_idx);
      bool is_final;
      final_idx = line_stream::resolve(final_idx, v_count, &is_final);
      read_line();
      return TQ_FINALIZED;
    }
    if (s[0] != '#') skip_line(false);
    read_line();
  }
  return end_of_stream();
}

void TQreader_tqa::close(bool close_file) {
  close_counts();
  if (skipped_.seen()) message("WARNING: skipped %d lines.\n", skipped_.seen());
  release_stream(&stream_, close_file);
  skipped_.reset();
  // With no line held, a later next_event goes straight to end_of_stream.
  have_line_ = false;
  line_ = no_line_;
  lines_.close();
  pending_.clear();
}
