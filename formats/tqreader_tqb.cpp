/*
 * Decodes the binary line stream one block at a time and hands it out as vertex, segment,
 * finalization and cell events. Opening reads the header and then the first block, whose first
 * element also settles the stream order. From there next_event() takes one element and
 * next_events() a run of them, both from the same buffered words, mask and position. The next
 * block is loaded as soon as the last element of the current one is taken, so an empty block at
 * that point means the end. Byte order is settled once in the header and undone as data is loaded.
 */
#include "formats/tqreader_tqb.h"

#include <cstring>

#include "io/byte_order.h"
#include "io/grow.h"
#include "io/messages.h"
#include "stream/stream_mode.h"

namespace {
constexpr std::size_t kCommentChunk = 4096;

// Coordinates and indices are both 32-bit words, so one reversal suits either, before it is known
// which kind an element is.
void reverse_words(uint32_t* words, int n) {
  for (int i = 0; i < n; ++i) words[i] = byte_order::reversed(words[i]);
}
}  // namespace

// Bytes of a short read count too: open() recognizes the empty form by the exact number that
// arrived.
bool TQreader_tqb::read_bytes(void* out, std::size_t n) {
  const std::size_t got = input_.take(out, n);
  header_bytes_ += got;
  const unsigned char* b = static_cast<const unsigned char*>(out);
  for (std::size_t i = 0; i < got; ++i)
    if (b[i]) header_all_zero_ = false;
  return got == n;
}

bool TQreader_tqb::read_i32(int32_t* out) {
  if (!read_bytes(out, 4)) return false;
  if (swap_) *out = byte_order::reversed(*out);
  return true;
}

bool TQreader_tqb::read_header() {
  unsigned char flag;
  if (!read_bytes(&flag, 1)) return false;
  // A nonzero flag means big-endian data: on a little-endian host flag 1 gives swap_ true and flag
  // 0 gives false, on a big-endian host the reverse.
  swap_ = (flag != 0) == byte_order::host_is_little();
  unsigned char offset_flag;
  if (!read_bytes(&offset_flag, 1)) return false;
  if (offset_flag == 1) {
    double offset[3];
    if (!read_bytes(offset, sizeof offset)) return false;
    make_offset();
    for (int k = 0; k < 3; ++k) offset_d[k] = swap_ ? byte_order::reversed(offset[k]) : offset[k];
  }
  unsigned char reserved;
  if (!read_bytes(&reserved, 1)) return false;
  int32_t count;
  if (!read_i32(&count) || count < 0) return false;
  GrowVector<char> text;
  for (int32_t c = 0; c < count; ++c) {
    int32_t length;
    if (!read_i32(&length) || length < 0) return false;
    // Grow with what arrives, never with what the length field claims.
    text.clear();
    // A length of 10000 is read as 4096, 4096 and 1808 bytes; a false length in a cut file fails
    // at the first chunk that comes up short.
    std::size_t left = static_cast<std::size_t>(length);
    while (left > 0) {
      const std::size_t chunk = left < kCommentChunk ? left : kCommentChunk;
      const std::size_t have = text.size();
      text.resize(have + chunk);
      if (!read_bytes(&text[have], chunk)) return false;
      left -= chunk;
    }
    add_comment(text.data(), text.size());
  }
  int32_t declared;
  if (!read_i32(&declared)) return false;
  // -1 stands for an undeclared count and leaves nverts as it was.
  if (declared != -1) nverts = declared;
  if (!read_i32(&declared)) return false;
  if (declared != -1) nlines = declared;
  unsigned char bb_flag;
  if (!read_bytes(&bb_flag, 1)) return false;
  if (bb_flag != 0) {
    float box[6];
    if (!read_bytes(box, sizeof box)) return false;
    make_bounding_box();
    for (int k = 0; k < 3; ++k) {
      bb_min_f[k] = swap_ ? byte_order::reversed(box[k]) : box[k];
      bb_max_f[k] = swap_ ? byte_order::reversed(box[3 + k]) : box[3 + k];
    }
  }
  return true;
}

bool TQreader_tqb::open(std::FILE* stream) {
  if (!stream) return false;
  if (stream == stdin && !set_binary_mode(stdin))
    message("ERROR: cannot set stdin to binary (untranslated) mode\n");
  stream_ = stream;
  input_.open(stream);
  unsigned char code_byte;
  const int code = input_.take(&code_byte, 1) == 1 ? code_byte : EOF;
  if (code != tqb::kFormatCode)
    fatal(kExitData, "ERROR: wrong TQreader (need %d but this is TQreader_tqb %d)\n", code,
          tqb::kFormatCode);
  pending_.clear();
  damaged_end_ = false;
  last_block_expected_ = true;
  header_bytes_ = 0;
  header_all_zero_ = true;
  unsigned char code_after;
  // The empty form fails in read_header(): its four zero bytes fill the two flags, the reserved
  // byte and one byte of the comment count, which leaves header_bytes_ at 4.
  if (read_header()) {
    read_block();
  } else if (header_bytes_ == tqb::kMaskBytes && header_all_zero_ &&
             input_.take(&code_after, 1) == 0) {
    // Format code and an empty last block: an empty stream.
    mask_ = 0;
    nelements_ = position_ = 0;
  } else {
    message("ERROR: corrupt tqb header\n");
    stream_ = nullptr;
    return false;
  }
  // Bit 0 is the first element's: a stream that starts with anything but a vertex is post-order,
  // and so is an empty one, its mask being 0.
  post_order = (mask_ & 1) == 0;
  reset_event_fields();
  return true;
}

void TQreader_tqb::read_block() {
  nelements_ = position_ = 0;
  mask_ = 0;
  const std::size_t mask_bytes = input_.take(&mask_, tqb::kMaskBytes);
  if (mask_bytes != tqb::kMaskBytes) {
    mask_ = 0;
    // The writer ends every stream with a short block (empty if need be):
    // nothing after the header or after a full block is a cut file too.
    if (!damaged_end_ && (mask_bytes != 0 || last_block_expected_)) {
      damaged_end_ = true;
      message(mask_bytes != 0 ? "ERROR: tqb file ends inside a block mask\n"
                              : "ERROR: tqb file ends before its last block\n");
      raise_exit_status(kExitData);
    }
    last_block_expected_ = false;
    return;
  }
  const std::size_t bytes = input_.take(words_, sizeof words_);
  // Only whole elements count: 30 bytes give 2 elements, and the 6 left over are reported below.
  nelements_ = static_cast<int>(bytes / tqb::kElementBytes);
  last_block_expected_ = nelements_ == tqb::kBlockElements;
  if (bytes % tqb::kElementBytes != 0 && !damaged_end_) {
    damaged_end_ = true;
    message("ERROR: tqb file ends inside an element\n");
    raise_exit_status(kExitData);
  }
  if (swap_) {
    mask_ = byte_order::reversed(mask_);
    reverse_words(words_, tqb::kElementWords * nelements_);
  }
}

// The mask is shifted only within a block, since a new block brings its own with bit 0 already at
// its first element.
void TQreader_tqb::advance() {
  if (++position_ == nelements_)
    read_block();
  else
    mask_ >>= 1;
}

int32_t TQreader_tqb::next_event() {
  if (position_ >= nelements_) return end_of_stream();
  pending_.clear();
  const uint32_t* element = words_ + static_cast<std::ptrdiff_t>(tqb::kElementWords) * position_;
  if (mask_ & 1) {
    count_vertex();
    float pos[3];
    std::memcpy(pos, element, sizeof pos);
    for (int k = 0; k < 3; ++k) v_pos[k] = pos[k];
    advance();
    return TQ_VERTEX;
  }
  // Copied before advance(), which may overwrite words_ with the next block.
  std::memcpy(l_idx, element, sizeof l_idx);
  advance();
  switch (l_idx[2]) {
    case tqb::kSegment:
      count_segment();
      return TQ_LINE;
    case tqb::kFinalized:
      final_idx = l_idx[0];
      return TQ_FINALIZED;
    case tqb::kCell:
      cell_idx = l_idx[0];
      return TQ_CELL;
    default:
      // The stream ends here; what follows cannot be trusted.
      message("ERROR: corrupt l_idx[2] field contains %d\n", l_idx[2]);
      raise_exit_status(kExitData);
      nelements_ = position_ = 0;
      return end_of_stream();
  }
}

// The elements of the current block up to its last one, which goes alone
// through next_event(): taking it reads the next block, and that may have
// something to say. So does an element that is not one of the four, or one
// at a count's limit: the batch ends before it, and no message comes out
// of order.
int32_t TQreader_tqb::next_events(TQevent* out, int32_t max) {
  const int end = nelements_ - 1;
  if (position_ >= end || v_count == -1) return TQreader::next_events(out, max);
  int32_t n = 0;
  int at = position_;
  // The loop works on copies, so an element it stops at leaves the reader's state untouched for
  // next_event() to take.
  uint32_t mask = mask_;
  int32_t vertices = v_count, segments = l_count;
  int32_t last[TQ_CELL + 1] = {-1, -1, -1, -1, -1};  // of each kind
  int32_t last_element = -1;                         // the last that is not a vertex
  for (; at < end && n < max; ++at, mask >>= 1) {
    const uint32_t* element = words_ + static_cast<std::ptrdiff_t>(tqb::kElementWords) * at;
    TQevent& e = out[n];
    if (mask & 1) {
      if (vertices == INT32_MAX) break;
      float pos[3];
      std::memcpy(pos, element, sizeof pos);
      e.type = TQ_VERTEX;
      e.idx[0] = vertices++;
      for (int k = 0; k < 3; ++k) e.pos[k] = pos[k];
      last[TQ_VERTEX] = n++;
      continue;
    }
    int32_t words[3];
    std::memcpy(words, element, sizeof words);
    if (words[2] == tqb::kSegment) {
      if (segments == INT32_MAX) break;
      ++segments;
      e.type = TQ_LINE;
      // Resolved against the vertex count at this element, not at the end of the batch, so
      // vertices that follow the segment cannot change its indices.
      for (int i = 0; i < 2; ++i) e.idx[i] = line_stream::resolve(words[i], vertices, &e.final[i]);
    } else if (words[2] == tqb::kFinalized || words[2] == tqb::kCell) {
      e.type = words[2] == tqb::kFinalized ? TQ_FINALIZED : TQ_CELL;
      e.idx[0] = words[0];
      // The second word has no meaning for these events but is kept to restore l_idx below.
      e.idx[1] = words[1];
    } else {
      break;
    }
    last[e.type] = last_element = n++;
  }
  // The very first element stopped the loop, or max left no room; position_ has not moved.
  if (n == 0) return TQreader::next_events(out, max);
  position_ = at;
  mask_ = mask;
  v_count = vertices;
  l_count = segments;
  // The fields as the last event naming each of them left it: every
  // element that is not a vertex fills l_idx with its words.
  pending_.clear();
  // pending_ reflects the batch's last event alone, as next_event() clears it before each element.
  const TQevent& e = out[n - 1];
  if (e.type == TQ_VERTEX && post_order) pending_.push(e.idx[0]);
  if (e.type == TQ_LINE)
    for (int k = 0; k < 2; ++k)
      if (e.final[k]) pending_.push(e.idx[k]);
  if (last[TQ_VERTEX] >= 0) {
    const TQevent& f = out[last[TQ_VERTEX]];
    v_idx = f.idx[0];
    for (int k = 0; k < 3; ++k) v_pos[k] = f.pos[k];
  }
  // l_final comes from the last segment, l_idx from the last element of any non-vertex kind: after
  // a segment and then a cell, l_final is the segment's and l_idx the cell's.
  if (last[TQ_LINE] >= 0) {
    const TQevent& f = out[last[TQ_LINE]];
    l_final[0] = f.final[0];
    l_final[1] = f.final[1];
  }
  if (last[TQ_FINALIZED] >= 0) final_idx = out[last[TQ_FINALIZED]].idx[0];
  if (last[TQ_CELL] >= 0) cell_idx = out[last[TQ_CELL]].idx[0];
  if (last_element >= 0) {
    const TQevent& f = out[last_element];
    l_idx[0] = f.idx[0];
    l_idx[1] = f.idx[1];
    // An event does not carry the third word, so it is rebuilt from the type.
    l_idx[2] = f.type == TQ_LINE        ? tqb::kSegment
               : f.type == TQ_FINALIZED ? tqb::kFinalized
                                        : tqb::kCell;
  }
  return n;
}

void TQreader_tqb::close(bool close_file) {
  close_counts();
  release_stream(&stream_, close_file);
  pending_.clear();
  // With no elements left, next_event() cannot hand out words still in the buffer.
  nelements_ = position_ = 0;
  input_.close();
}
