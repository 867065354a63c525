#include "formats/tqwriter_shp.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/shp_side_files.h"
#include "lines/byte_order.h"
#include "lines/index_limits.h"
#include "lines/messages.h"

using byte_order::store_be;
using byte_order::store_le;

namespace {
constexpr int32_t kPolyLineZ = 13;
constexpr int kDbfHeaderSize = 97;  // 32 + two field descriptors + 0x0D
constexpr int kDbfRecordSize = 29;  // deletion flag + ID(10) + ELEV(18)
constexpr int kIdWidth = 10, kElevWidth = 18, kElevDecimals = 6;

void put_field(unsigned char* at, const char* name, char type, int width, int decimals) {
  std::memset(at, 0, 32);
  std::memcpy(at, name, std::strlen(name));
  at[11] = static_cast<unsigned char>(type);
  at[16] = static_cast<unsigned char>(width);
  at[17] = static_cast<unsigned char>(decimals);
}

// Right-aligned "%*.*f"; a value too wide for the field falls back to
// exponent form, which every reader parses, instead of overflowing.
void put_number(char* at, int width, int decimals, double value) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%*.*f", width, decimals, value);
  if (n > width) n = std::snprintf(text, sizeof text, "%*.*e", width, width - 8, value);
  std::memcpy(at, text, static_cast<std::size_t>(std::min(n, width)));
}
}  // namespace

TQwriter* make_shp_writer(std::FILE* stream, const char* file_name) {
  auto writer = std::make_unique<TQwriter_shp>();
  return writer->open(stream, file_name) ? writer.release() : nullptr;
}

TQwriter_shp::TQwriter_shp() = default;

TQwriter_shp::~TQwriter_shp() {
  // Never closed: leave the side files as far as they were written.
  if (shx_) std::fclose(shx_);
  if (dbf_) std::fclose(dbf_);
}

bool TQwriter_shp::open(std::FILE* stream, const char* file_name) {
  if (!stream) return false;
  if (stream == stdout) {
    message("ERROR: cannot use stdout for TQwriter_shp\n");
    return false;
  }
  shp_ = stream;
  chainer_ = std::make_unique<SegmentChainer<ShpPoint>>(static_cast<PolylineSink<ShpPoint>*>(this));
  if (file_name) {
    shx_name_ = shp_side_file_name(file_name, ".shx");
    dbf_name_ = shp_side_file_name(file_name, ".dbf");
    shx_ = std::fopen(shx_name_.c_str(), "wb");
    if (!shx_) message("WARNING: cannot create '%s'\n", shx_name_.c_str());
    dbf_ = std::fopen(dbf_name_.c_str(), "wb");
    if (!dbf_) message("WARNING: cannot create '%s'\n", dbf_name_.c_str());
  }
  v_count = 0;
  l_count = 0;
  num_records_ = 0;
  file_length_ = 50;
  header_written_ = false;
  truncated_ = false;
  return true;
}

void TQwriter_shp::write_vertex(const float pos[3]) {
  check_vertex_count(v_count);
  chainer_->add_vertex(v_count, ShpPoint{{pos[0], pos[1], pos[2]}});
  v_count++;
}

void TQwriter_shp::write_line(const int idx[2], const bool final[2]) {
  check_segment_count(l_count);
  chainer_->add_segment(idx, final);
  l_count++;
}

void TQwriter_shp::write_finalized(int idx) { chainer_->finalize_vertex(idx); }

void TQwriter_shp::finalize_cell(int /*cell*/) {
  message("WARNING: finalize_cell not implemented\n");
}

void TQwriter_shp::side_error(bool shx) {
  bool& reported = shx ? shx_error_ : dbf_error_;
  if (reported) return;
  reported = true;
  message("ERROR: cannot write output '%s'\n", (shx ? shx_name_ : dbf_name_).c_str());
  raise_exit_status(kExitData);
}

bool TQwriter_shp::put(std::FILE* stream, const void* bytes, std::size_t n) {
  if (!stream) return true;
  if (std::fwrite(bytes, 1, n, stream) == n) return true;
  if (stream == shp_)
    report_write_error();
  else
    side_error(stream == shx_);
  return false;
}

void TQwriter_shp::write_header() {
  header_written_ = true;
  unsigned char h[100] = {};
  store_be<int32_t>(h + 0, 9994);
  store_be<int32_t>(h + 24, 50);
  store_le<int32_t>(h + 28, 1000);
  store_le<int32_t>(h + 32, kPolyLineZ);
  put(shp_, h, sizeof h);
  put(shx_, h, sizeof h);
  // The table's rows are appended with the records; count patched at close.
  unsigned char d[kDbfHeaderSize] = {};
  d[0] = 3;
  d[1] = d[2] = d[3] = 9;
  store_le<uint16_t>(d + 8, kDbfHeaderSize);
  store_le<uint16_t>(d + 10, kDbfRecordSize);
  d[29] = 0x57;
  put_field(d + 32, "ID", 'N', kIdWidth, 0);
  put_field(d + 64, "ELEV", 'N', kElevWidth, kElevDecimals);
  d[96] = 0x0D;
  put(dbf_, d, sizeof d);
}

void TQwriter_shp::write_polyline(bool /*ring*/, const ShpPoint* const* points, int32_t count) {
  if (truncated_) return;
  if (!header_written_) write_header();
  const int64_t content = 40 + 16 * static_cast<int64_t>(count);  // 16-bit words
  if (file_length_ + 4 + content > size_limit_words_ ||
      50 + 4 * (static_cast<int64_t>(num_records_) + 1) > size_limit_words_ ||
      num_records_ == INT32_MAX) {
    message("ERROR: shapefile size limit reached, output truncated\n");
    raise_exit_status(kExitData);
    truncated_ = true;
    return;
  }
  float lo[3], hi[3];
  for (int k = 0; k < 3; ++k) lo[k] = hi[k] = points[0]->xyz[k];
  for (int32_t i = 1; i < count; ++i) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], points[i]->xyz[k]);
      hi[k] = std::max(hi[k], points[i]->xyz[k]);
    }
  }
  if (num_records_ == 0 || !bb_min_f || !bb_max_f) {
    bb_min_f = own_bb_min_;
    bb_max_f = own_bb_max_;
    for (int k = 0; k < 3; ++k) {
      bb_min_f[k] = lo[k];
      bb_max_f[k] = hi[k];
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      bb_min_f[k] = std::min(bb_min_f[k], lo[k]);
      bb_max_f[k] = std::max(bb_max_f[k], hi[k]);
    }
  }
  const int64_t offset_words = file_length_;
  num_records_++;
  file_length_ += 4 + content;

  const std::size_t n = static_cast<std::size_t>(count);
  try {
    record_.resize(8 + 2 * static_cast<std::size_t>(content));
  } catch (const std::bad_alloc&) {
    fatal(kExitData, "FATAL ERROR: out of memory\n");
  }
  unsigned char* p = record_.data();
  store_be<int32_t>(p, num_records_);
  store_be<int32_t>(p + 4, static_cast<int32_t>(content));
  store_le<int32_t>(p + 8, kPolyLineZ);
  store_le<double>(p + 12, abs(0, lo[0]));
  store_le<double>(p + 20, abs(1, lo[1]));
  store_le<double>(p + 28, abs(0, hi[0]));
  store_le<double>(p + 36, abs(1, hi[1]));
  store_le<int32_t>(p + 44, 1);
  store_le<int32_t>(p + 48, count);
  store_le<int32_t>(p + 52, 0);
  unsigned char* xy = p + 56;
  unsigned char* z = xy + 16 * n + 16;
  unsigned char* m = z + 8 * n + 16;
  store_le<double>(z - 16, abs(2, lo[2]));
  store_le<double>(z - 8, abs(2, hi[2]));
  std::memset(m - 16, 0, 16 + 8 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const float* v = points[i]->xyz;
    store_le<double>(xy + 16 * i, abs(0, v[0]));
    store_le<double>(xy + 16 * i + 8, abs(1, v[1]));
    store_le<double>(z + 8 * i, abs(2, v[2]));  // each point keeps its own z
  }
  put(shp_, record_.data(), record_.size());

  unsigned char index[8];
  store_be<int32_t>(index, static_cast<int32_t>(offset_words));
  store_be<int32_t>(index + 4, static_cast<int32_t>(content));
  put(shx_, index, sizeof index);

  char row[kDbfRecordSize];
  row[0] = ' ';
  put_number(row + 1, kIdWidth, 0, num_records_);
  put_number(row + 1 + kIdWidth, kElevWidth, kElevDecimals, abs(2, hi[2]));
  put(dbf_, row, sizeof row);
}

void TQwriter_shp::patch_header() {
  unsigned char box[48];
  const bool have_box = bb_min_f && bb_max_f;
  if (have_box) {
    for (int k = 0; k < 2; ++k) {
      store_le<double>(box + 8 * k, abs(k, bb_min_f[k]));
      store_le<double>(box + 16 + 8 * k, abs(k, bb_max_f[k]));
    }
    store_le<double>(box + 32, abs(2, bb_min_f[2]));
    store_le<double>(box + 40, abs(2, bb_max_f[2]));
  }
  struct Target {
    std::FILE* stream;
    int64_t words;
  };
  const Target targets[2] = {{shp_, file_length_}, {shx_, 50 + 4 * static_cast<int64_t>(num_records_)}};
  for (const Target& t : targets) {
    if (!t.stream) continue;
    unsigned char length[4];
    store_be<int32_t>(length, static_cast<int32_t>(t.words));
    const bool ok = std::fseek(t.stream, 24, SEEK_SET) == 0 && put(t.stream, length, 4) &&
                    (!have_box || (std::fseek(t.stream, 36, SEEK_SET) == 0 && put(t.stream, box, 48)));
    if (!ok) {
      if (t.stream == shp_)
        report_write_error();
      else
        side_error(true);
    }
  }
}

void TQwriter_shp::finish_dbf() {
  if (!dbf_) return;
  const unsigned char end = 0x1A;
  put(dbf_, &end, 1);
  unsigned char count[4];
  store_le<int32_t>(count, num_records_);
  if (std::fseek(dbf_, 4, SEEK_SET) != 0 || !put(dbf_, count, 4)) side_error(false);
}

void TQwriter_shp::finish_side(std::FILE*& stream, bool shx) {
  if (!stream) return;
  const bool ok = std::fflush(stream) == 0 && !std::ferror(stream);
  if (std::fclose(stream) != 0 || !ok) side_error(shx);
  stream = nullptr;
}

void TQwriter_shp::close(bool close_file) {
  close_counts();
  chainer_->flush();
  if (!header_written_) write_header();
  patch_header();
  finish_dbf();
  finish_stream(shp_, close_file);
  shp_ = nullptr;
  finish_side(shx_, true);
  finish_side(dbf_, false);
  chainer_.reset();
}
