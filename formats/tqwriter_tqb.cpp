/*
 * Packs vertices, segments and finalization events into records of three 32-bit words and writes
 * them in blocks, each led by a mask that tells vertices from the rest. open writes the format
 * code, the first element brings the header, and put_element gathers records in buffer_ until
 * flush_block passes a full block to out_. Format code and header bypass out_, so both must be
 * written before the first block.
 */
#include "formats/tqwriter_tqb.h"

#include <cstring>
#include <string>

#include "io/byte_order.h"
#include "io/messages.h"
#include "stream/index_limits.h"
#include "stream/stream_mode.h"

namespace {
uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

uint32_t bits_of(int32_t i) { return static_cast<uint32_t>(i); }
}  // namespace

bool TQwriter_tqb::open(std::FILE* stream) {
  if (!stream) return false;
  if (stream == stdout && !set_binary_mode(stdout))
    message("ERROR: cannot set stdout to binary (untranslated) mode\n");
  stream_ = stream;
  out_.open(stream);
  std::fputc(tqb::kFormatCode, stream_);
  header_written_ = false;
  v_count = 0;
  l_count = 0;
  count_ = 0;
  mask_ = 0;
  return true;
}

void TQwriter_tqb::write_header() {
  header_written_ = true;
  std::string h;
  auto put_u8 = [&h](unsigned char b) { h.push_back(static_cast<char>(b)); };
  // The argument's type sets the width in the file, so changing the type of a header field changes
  // the layout.
  auto put = [&h](const auto value) {
    char b[sizeof value];
    byte_order::store_le(b, value);
    h.append(b, sizeof b);
  };
  put_u8(0);  // little-endian
  put_u8(offset_d ? 1 : 0);
  if (offset_d)
    for (int k = 0; k < 3; ++k) put(offset_d[k]);
  put_u8(0);  // reserved
  put(comments.size());
  for (int32_t i = 0; i < comments.size(); ++i) {
    const std::string& c = comments.at(i);
    // The cast keeps the length at four bytes, where a 64-bit size_t would take eight.
    put(static_cast<int32_t>(c.size()));
    h.append(c);
  }
  put(nverts);
  put(nlines);
  // One flag covers both corners, so a box with one corner missing is left out.
  const bool box = bb_min_f && bb_max_f;
  put_u8(box ? 1 : 0);
  if (box) {
    for (int k = 0; k < 3; ++k) put(bb_min_f[k]);
    for (int k = 0; k < 3; ++k) put(bb_max_f[k]);
  }
  std::fwrite(h.data(), 1, h.size(), stream_);
}

void TQwriter_tqb::put_element(uint32_t a, uint32_t b, uint32_t c, bool vertex) {
  unsigned char* slot = buffer_ + tqb::kElementBytes * count_;
  byte_order::store_le(slot, a);
  byte_order::store_le(slot + 4, b);
  byte_order::store_le(slot + 8, c);
  // Vertices in slots 0 and 1 and a segment in slot 2 give a mask of 3.
  if (vertex) mask_ |= 1u << count_;
  if (++count_ == tqb::kBlockElements) flush_block();
}

void TQwriter_tqb::flush_block() {
  char* p = out_.room();
  byte_order::store_le(p, mask_);
  // Only the filled slots are copied, so the last block may be shorter than the others.
  const std::size_t bytes = tqb::kElementBytes * static_cast<std::size_t>(count_);
  std::memcpy(p + tqb::kMaskBytes, buffer_, bytes);
  out_.commit(p + tqb::kMaskBytes + bytes);
  count_ = 0;
  mask_ = 0;
}

void TQwriter_tqb::write_vertex(const float pos[3]) {
  if (!header_written_) write_header();
  check_vertex_count(v_count);
  put_element(bits_of(pos[0]), bits_of(pos[1]), bits_of(pos[2]), true);
  v_count++;
}

void TQwriter_tqb::write_line(const int idx[2], const bool final[2]) {
  if (!header_written_) write_header();
  check_segment_count(l_count);
  // With 5 vertices written, index 4 is stored as -1 when final and as 5 otherwise; the sign alone
  // carries the flag.
  const int32_t end0 = final[0] ? idx[0] - v_count : idx[0] + 1;
  const int32_t end1 = final[1] ? idx[1] - v_count : idx[1] + 1;
  put_element(bits_of(end0), bits_of(end1), bits_of(tqb::kSegment), false);
  l_count++;
}

void TQwriter_tqb::write_finalized(int idx) {
  if (!header_written_) write_header();
  put_element(bits_of(int32_t{idx}), bits_of(tqb::kUnused), bits_of(tqb::kFinalized), false);
}

void TQwriter_tqb::finalize_cell(int cell) {
  if (!header_written_) write_header();
  put_element(bits_of(int32_t{cell}), bits_of(tqb::kUnused), bits_of(tqb::kCell), false);
}

void TQwriter_tqb::close(bool close_file) {
  // A second close finds stream_ null and does nothing.
  if (!stream_) return;
  if (!header_written_) write_header();
  close_counts();
  flush_block();  // the last block, written even when empty
  out_.close();
  finish_stream(stream_, close_file);
  stream_ = nullptr;
}
