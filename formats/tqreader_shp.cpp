#include "formats/tqreader_shp.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "formats/format_factory.h"
#include "formats/shp_layout.h"
#include "formats/shp_side_files.h"
#include "io/byte_order.h"
#include "io/messages.h"
#include "stream/index_limits.h"
#include "stream/stream_mode.h"

using byte_order::load_be;
using byte_order::load_le;
using namespace shp_layout;

namespace {
// The stream is read a block at a time; records are decoded in place.
constexpr std::size_t kBlockBytes = 1 << 18;

// What the reader takes from the main file's header.
struct MainHeader {
  int32_t shape_type;
  double box[6];       // x0 y0 z0 x1 y1 z1
  int64_t file_bytes;  // 0: not usable
};

// The header of a polyline or polygon shapefile; false after the message
// of one that is not.
bool read_main_header(BlockInput& input, MainHeader* out) {
  unsigned char h[kHeaderBytes];
  if (input.take(h, sizeof h) != sizeof h) {
    message("ERROR: file too short for a shapefile header\n");
    return false;
  }
  const int32_t code = load_be<int32_t>(h + kFileCodeAt);
  if (code != kFileCode) {
    message("ERROR: wrong file code %d != 9994\n", code);
    return false;
  }
  const int32_t version = load_le<int32_t>(h + kVersionAt);
  if (version != kVersion) {
    message("ERROR: wrong version %d != 1000\n", version);
    return false;
  }
  const int32_t type = load_le<int32_t>(h + kShapeTypeAt);
  if (!is_polyline_type(type)) {
    message("ERROR: wrong shape type %d != 13\n", type);
    return false;
  }
  out->shape_type = type;
  const unsigned char* box = h + kBoxAt;
  double* hb = out->box;
  for (std::size_t k = 0; k < 2; ++k) {
    hb[k] = load_le<double>(box + 8 * k);                    // Xmin, Ymin
    hb[k + 3] = load_le<double>(box + 16 + 8 * k);           // Xmax, Ymax
    hb[3 * k + 2] = load_le<double>(h + kZRangeAt + 8 * k);  // Zmin, Zmax
  }
  // A length below the header's own is no length at all.
  out->file_bytes = 2 * static_cast<int64_t>(load_be<int32_t>(h + kFileLengthAt));
  if (out->file_bytes < kHeaderBytes) out->file_bytes = 0;
  return true;
}
}  // namespace

bool TQreader_shp::open(std::FILE* stream, const char* file_name) {
  if (!stream) return false;
  if (stream == stdin && !set_binary_mode(stdin))
    message("ERROR: cannot set stdin to binary (untranslated) mode\n");
  input_.open(stream, kBlockBytes);
  MainHeader header;
  if (!read_main_header(input_, &header)) {
    input_.close();
    return false;
  }
  shape_type = header.shape_type;
  offset_choice_.start(header.box);
  make_offset();
  make_bounding_box();
  for (int k = 0; k < 3; ++k) {
    offset_d[k] = offset_choice_.offset()[k];
    bb_min_f[k] = static_cast<float>(header.box[k] - offset_d[k]);
    bb_max_f[k] = static_cast<float>(header.box[k + 3] - offset_d[k]);
  }
  file_bytes_ = header.file_bytes;
  // Compressed input arrives through a pipe: no .shx can be used with it.
  std::string index_name;
  if (file_name && !format_names::compressed(file_name))
    index_name = shp_side_file_found(file_name, ".shx");
  index_.reset(std::move(index_name));
  stream_ = stream;
  ended_ = false;
  record_ = 0;
  remaining_ = 0;
  position_ = kHeaderBytes;
  clear_parts();
  wrong_type_.reset();
  corrupt_.reset();
  reset_event_fields();
  v_absolute = true;  // the records' doubles as they are
  post_order = false;
  // The first record with a shape is read now, so that the offset is
  // known before the first event; next_event delivers it.
  has_m = m_decided_ = false;
  load_record();
  offset_choice_.finish();
  take_offset_choice();
  return true;
}

void TQreader_shp::take_offset_choice() {
  for (int k = 0; k < 3; ++k) offset_d[k] = offset_choice_.offset()[k];
  if (!offset_choice_.box_holds()) bb_min_f = bb_max_f = nullptr;
}

void TQreader_shp::set_z_source(std::unique_ptr<ShpZSource> source, double zmin, double zmax) {
  z_source_ = std::move(source);
  offset_d[2] = (zmin + zmax) * 0.5;
  if (bb_min_f && bb_max_f) {
    bb_min_f[2] = static_cast<float>(zmin - offset_d[2]);
    bb_max_f[2] = static_cast<float>(zmax - offset_d[2]);
  }
  // open() has read ahead to the first record with a shape: it takes its
  // z from the table as well.
  if (ended_ || record_ < 1) return;
  if (!z_source_->next(record_, &record_z_)) {
    ended_ = true;
    num_parts_ = 0;
    return;
  }
  const int32_t npoints = num_parts_ > 0 ? part_starts_[num_parts_] : 0;
  for (int32_t i = 0; i < npoints; ++i) points_[3 * static_cast<std::size_t>(i) + 2] = record_z_;
}

void TQreader_shp::set_rows(std::unique_ptr<DbfRows> rows) {
  rows_ = std::move(rows);
  attributes = rows_.get();
  row = -1;
  // open() has read ahead to the first record with a shape.
  if (!ended_ && record_ >= 1 && num_parts_ > 0) take_row();
}

void TQreader_shp::take_row() {
  if (!rows_) return;
  rows_->release(row);
  row = rows_->load(record_);
}

TQreader_shp::Record TQreader_shp::impossible_length(int32_t words) {
  // Past the index's last entry the data ends.
  const int64_t next = index_.next_after(record_, record_start_);
  if (next == ShxIndex::kLastRecord) {
    corrupt();
    ended_ = true;
    return Record::kEnd;
  }
  if (next > 0 && ::fseeko(stream_, static_cast<off_t>(next), SEEK_SET) == 0) {
    input_.discard();  // read ahead of the old position
    corrupt();
    position_ = next;
    remaining_ = 0;
    return Record::kSkip;
  }
  message(
      "ERROR: record %d has an impossible content length %d; the rest of the file cannot be "
      "read\n",
      record_, words);
  raise_exit_status(kExitData);
  ended_ = true;
  remaining_ = 0;
  return Record::kEnd;
}

void TQreader_shp::truncated() {
  message("ERROR: shapefile ends inside record %d\n", record_);
  raise_exit_status(kExitData);
  ended_ = true;
  num_parts_ = 0;
}

void TQreader_shp::corrupt() {
  if (corrupt_.count()) message("WARNING: skipping corrupt record %d\n", record_);
  raise_exit_status(kExitData);
  num_parts_ = 0;
}

const unsigned char* TQreader_shp::consume(std::size_t n) {
  // Only what is needed is waited for: a pipe hands on what it has.
  if (static_cast<int64_t>(n) > remaining_ || input_.fill(n) < n) {
    truncated();
    return nullptr;
  }
  const unsigned char* bytes = input_.data();
  input_.consume(n);
  remaining_ -= static_cast<int64_t>(n);
  position_ += static_cast<int64_t>(n);
  return bytes;
}

bool TQreader_shp::take(void* out, std::size_t n) {
  const unsigned char* bytes = consume(n);
  if (!bytes) return false;
  std::memcpy(out, bytes, n);
  return true;
}

bool TQreader_shp::skip(int64_t n) {
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<int64_t>(n, kBlockBytes));
    if (!consume(step)) return false;
    n -= static_cast<int64_t>(step);
  }
  return true;
}

bool TQreader_shp::load_record() {
  for (;;) {
    num_parts_ = 0;
    switch (read_record()) {
      case Record::kShape:
        take_row();
        return true;
      case Record::kEnd:
        return false;
      case Record::kSkip:
        if (!skip(remaining_)) return false;
        break;
    }
  }
}

TQreader_shp::Record TQreader_shp::read_record() {
  if (ended_) return Record::kEnd;
  int32_t words;
  if (!read_record_header(&words)) return Record::kEnd;
  // Shorter than a shape type: no length to trust for the next record.
  if (words < 2) return impossible_length(words);
  remaining_ = 2 * static_cast<int64_t>(words);
  if (z_source_ && !z_source_->next(record_, &record_z_)) {
    ended_ = true;
    return Record::kEnd;
  }
  return read_content(words);
}

bool TQreader_shp::read_record_header(int32_t* words) {
  unsigned char h[kRecordHeaderBytes];
  record_start_ = position_;
  const std::size_t got = input_.take(h, sizeof h);
  ++record_;
  if (got == 0 && !input_.failed()) {  // exactly between records
    end_of_data();
    return false;
  }
  if (got != sizeof h) {
    remaining_ = 0;
    truncated();
    return false;
  }
  position_ += kRecordHeaderBytes;
  *words = load_be<int32_t>(h + kRecordLengthAt);
  return true;
}

void TQreader_shp::end_of_data() {
  ended_ = true;
  if (file_bytes_ > position_) {
    message("ERROR: shapefile is %lld bytes shorter than its header says, after record %d\n",
            static_cast<long long>(file_bytes_ - position_), record_ - 1);
    raise_exit_status(kExitData);
  }
  if (z_source_) z_source_->end(record_ - 1);
}

TQreader_shp::Record TQreader_shp::read_content(int32_t words) {
  unsigned char word[4];
  if (!take(word, 4)) return Record::kEnd;
  const int32_t type = load_le<int32_t>(word);
  if (type == kNullShape) return Record::kSkip;  // valid anywhere
  if (!is_polyline_type(type)) {                 // its own layout: the length holds
    corrupt();
    return Record::kSkip;
  }
  if (remaining_ < kPartsAt - kContentBoxAt) return impossible_length(words);
  if (type != shape_type) {
    raise_exit_status(kExitData);
    if (wrong_type_.count()) message("ERROR: wrong shape type %d != %d\n", type, shape_type);
  }
  return read_shape(type);
}

TQreader_shp::Record TQreader_shp::read_shape(int32_t type) {
  unsigned char fixed[kPartsAt - kContentBoxAt];  // box, NumParts, NumPoints
  if (!take(fixed, sizeof fixed)) return Record::kEnd;
  if (offset_choice_.xy_open()) {
    const double record_box[4] = {load_le<double>(fixed), load_le<double>(fixed + 8),
                                  load_le<double>(fixed + 16), load_le<double>(fixed + 24)};
    offset_choice_.judge_xy(record_box, record_);
    if (!has_z(type)) offset_choice_.judge_z(nullptr, record_);
    take_offset_choice();
  }
  const int32_t nparts = load_le<int32_t>(fixed + (kNumPartsAt - kContentBoxAt));
  const int32_t npoints = load_le<int32_t>(fixed + (kNumPointsAt - kContentBoxAt));
  // The M block of a Z record is optional: only X, Y (and Z) must fit.
  const int64_t need = 4 * static_cast<int64_t>(nparts) + 16 * static_cast<int64_t>(npoints) +
                       (has_z(type) ? 16 + 8 * static_cast<int64_t>(npoints) : 0);
  if (nparts < 0 || npoints < 0 || need > remaining_) {
    corrupt();
    return Record::kSkip;
  }
  const Record parts = read_parts(nparts, npoints);
  if (parts != Record::kShape) return parts;
  if (!read_points(npoints, has_z(type) && !z_source_)) return Record::kEnd;
  if (!read_measures(npoints, type)) return Record::kEnd;
  // Anything else the record holds is not used.
  if (!skip(remaining_)) return Record::kEnd;
  num_parts_ = nparts;
  return Record::kShape;
}

// Tables grow with the bytes actually read, never with a count alone.
template <class Store>
bool TQreader_shp::take_items(int32_t count, std::size_t item_bytes, Store store) {
  const int32_t per_block = static_cast<int32_t>(kBlockBytes / item_bytes);
  for (int32_t done = 0; done < count;) {
    // The items already in the block, or a block's worth read for them.
    int32_t n = std::min(count - done, per_block);
    const std::size_t have = input_.available();
    if (have >= item_bytes) n = std::min(n, static_cast<int32_t>(have / item_bytes));
    const unsigned char* bytes = consume(item_bytes * static_cast<std::size_t>(n));
    if (!bytes) return false;
    store(bytes, done, n);
    done += n;
  }
  return true;
}

TQreader_shp::Record TQreader_shp::read_parts(int32_t nparts, int32_t npoints) {
  auto store_starts = [&](const unsigned char* bytes, int32_t first, int32_t n) {
    int32_t* starts = room_for(part_starts_, static_cast<std::size_t>(first + n) + 1) + first;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
      starts[i] = load_le<int32_t>(bytes + 4 * i);
  };
  if (!take_items(nparts, 4, store_starts)) return Record::kEnd;
  bool parts_ok = nparts == 0 || part_starts_[0] == 0;
  for (int32_t k = 1; parts_ok && k < nparts; ++k)
    parts_ok = part_starts_[k] >= part_starts_[k - 1] && part_starts_[k] <= npoints;
  if (!parts_ok) {
    corrupt();
    return Record::kSkip;
  }
  room_for(part_starts_, static_cast<std::size_t>(nparts) + 1)[nparts] = npoints;
  return Record::kShape;
}

bool TQreader_shp::read_points(int32_t npoints, bool with_z) {
  // Without Z values every z is the offset's, as the header's range says.
  const double z_default = z_source_ ? record_z_ : offset_d[2];
  auto store_xy = [&](const unsigned char* bytes, int32_t first, int32_t n) {
    double* p = room_for(points_, 3 * static_cast<std::size_t>(first + n)) +
                3 * static_cast<std::size_t>(first);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i, p += 3) {
      p[0] = load_le<double>(bytes + 16 * i);
      p[1] = load_le<double>(bytes + 16 * i + 8);
      p[2] = z_default;
    }
  };
  auto store_z = [&](const unsigned char* bytes, int32_t first, int32_t n) {
    double* p = points_.data() + 3 * static_cast<std::size_t>(first);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
      p[3 * i + 2] = load_le<double>(bytes + 8 * i);
  };
  if (!take_items(npoints, 16, store_xy)) return false;
  if (!with_z) return true;
  unsigned char range[16];  // Zmin, Zmax
  if (!take(range, sizeof range)) return false;
  if (offset_choice_.z_open()) {
    const double z_range[2] = {load_le<double>(range), load_le<double>(range + 8)};
    offset_choice_.judge_z(z_range, record_);
    take_offset_choice();
  }
  return take_items(npoints, 8, store_z);
}

bool TQreader_shp::read_measures(int32_t npoints, int32_t type) {
  const int64_t block = 16 + 8 * static_cast<int64_t>(npoints);
  if (has_z(type) && z_source_) {  // the Z block was not read
    if (remaining_ < block) return true;
    if (!skip(block)) return false;
  }
  const bool here = remaining_ >= block;
  if (!m_decided_) {
    m_decided_ = true;
    has_m = here && (has_z(type) || type == kPolyLineM || type == kPolygonM);
  }
  if (!has_m) return true;
  double* m = room_for(measures_, static_cast<std::size_t>(npoints));
  if (!here) {  // optional per record: none is 0
    std::fill(m, m + npoints, 0.0);
    return true;
  }
  if (!skip(16)) return false;  // Mmin, Mmax
  auto store_m = [&](const unsigned char* bytes, int32_t first, int32_t n) {
    double* out = measures_.data() + first;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
      out[i] = load_le<double>(bytes + 8 * i);
  };
  return take_items(npoints, 8, store_m);
}

void TQreader_shp::close(bool close_file) {
  if (wrong_type_.hidden())
    message("WARNING: %d more records of the wrong shape type\n", wrong_type_.hidden());
  if (corrupt_.hidden()) message("WARNING: %d more corrupt records skipped\n", corrupt_.hidden());
  wrong_type_.reset();
  corrupt_.reset();
  index_.close();
  close_counts();
  input_.close();
  release_stream(&stream_, close_file);
  ended_ = true;
  z_source_.reset();
  // The rows stay: polylines still open in the writers name them.
  if (rows_) rows_->release(row);
  row = -1;
}

bool take_rows_from_table(TQreader_shp& reader, const char* shp_name, const char* select) {
  const std::string path = shp_name ? shp_side_file_name(shp_name, ".dbf") : std::string();
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!select || !*select) return true;
    const char* comma = std::strchr(select, ',');
    const std::string first = comma ? std::string(select, comma) : select;
    message("ERROR: no field '%s' in '%s'\n", first.c_str(), shp_name ? shp_name : "stdin");
    return false;
  }
  auto rows = std::make_unique<DbfRows>();
  if (!rows->open(path, shp_side_file_found(shp_name, ".cpg")) ||
      !rows->select(select, shp_name, reader.z_field))
    return false;
  reader.set_rows(std::move(rows));
  return true;
}
