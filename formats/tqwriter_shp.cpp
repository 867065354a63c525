#include "formats/tqwriter_shp.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "formats/dbf_reader.h"
#include "formats/shp_side_files.h"
#include "io/byte_order.h"
#include "io/messages.h"
#include "io/text_numbers.h"

using byte_order::store_be;
using byte_order::store_le;
using namespace shp_layout;

namespace {
// Records are gathered into blocks of this size before they are written.
constexpr std::size_t kBlockBytes = 1 << 18;
constexpr int32_t kRecordHeaderWords = kRecordHeaderBytes / 2;
constexpr int32_t kIndexRecordWords = kIndexRecordBytes / 2;
// ELEV has room for the text of any double that reads back as it; six
// decimals at least, more where a level needs them (see put_elevation).
constexpr int kIdWidth = 10, kElevWidth = 24, kElevDecimals = 6, kElevMaxDecimals = kElevWidth - 2;
// The table header stores the row length in 16 bits.
constexpr int kDbfMaxRecordSize = 65535;
constexpr int kDbfNameBytes = 10;

// Content of a one-part PolyLineZ record of `count` points: the fixed
// fields and the part start, X, Y and Z per point and the Z range, then
// the optional M block (its range, one M per point) for measured points.
int64_t content_words(int32_t count, bool measured) {
  const int64_t n = count;
  return (kPartsAt + 4 + 16 + 24 * n + (measured ? 16 + 8 * n : 0)) / 2;
}

void put_field(unsigned char* at, const char* name, char type, int width, int decimals) {
  std::memset(at, 0, kDbfFieldBytes);
  // The copy has no bound of its own: names must be at most ten bytes, which fit_names() ensures
  // for the input's fields. The zeros set before pad the name.
  std::memcpy(at, name, std::strlen(name));
  at[kDbfFieldTypeAt] = static_cast<unsigned char>(type);
  at[kDbfFieldWidthAt] = static_cast<unsigned char>(width);
  at[kDbfFieldDecimalsAt] = static_cast<unsigned char>(decimals);
}

// Right-aligned "%*.*f"; a value too wide for the field falls back to
// exponent form, which every reader parses, instead of overflowing.
void put_number(char* at, int width, int decimals, double value) {
  char text[fixed_room(kElevWidth, kElevDecimals)];
  static_assert(fixed_room(kIdWidth, 0) <= sizeof text, "room for the ID");
  static_assert(exp_room(kElevWidth, kElevWidth - 8) <= sizeof text, "room for the exponent form");
  const char* end = format_fixed(text, value, width, decimals);
  // Eight characters go to sign, first digit, point and a three-digit exponent, so ELEV keeps 10
  // decimals: -1.2345678901e+300 takes exactly its 18 characters.
  if (end - text > width) end = format_exp(text, value, width, width - 8);
  std::memcpy(at, text, static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - text, width)));
}

// The text of `value`, right-aligned in ELEV, that reads back as that very
// double: six decimals where that is enough (500.1 is "500.100000"), else
// the fewest that are (609.6999999999999) while the text fits, else the shortest
// exponent form. Returns the decimals of a fixed text, 0 for another.
int put_elevation(char* at, double value) {
  char text[fixed_room(kElevWidth, kElevMaxDecimals)];
  static_assert(exp_room(kElevWidth, 17) <= sizeof text, "room for the exponent form");
  auto place = [&](const char* end) {
    std::memcpy(at, text, static_cast<std::size_t>(end - text));
  };
  auto reads_back = [&](char* end) {
    *end = '\0';  // within the room: the texts tried are short
    return std::strtod(text, nullptr) == value;
  };
  if (!std::isfinite(value)) {
    place(format_fixed(text, value, kElevWidth, kElevDecimals));
    return 0;
  }
  for (int d = kElevDecimals; d <= kElevMaxDecimals; ++d) {
    char* end = format_fixed(text, value, kElevWidth, d);
    if (end - text > kElevWidth) break;
    if (reads_back(end)) {
      place(end);
      return d;
    }
  }
  for (int p = 0;; ++p) {  // 16 digits after the point always read back
    char* end = format_exp(text, value, kElevWidth, p);
    if (p >= 16 || reads_back(end)) {
      place(end);
      return 0;
    }
  }
}

// The dBase field a value of another format goes to, as GDAL's shapefile
// driver makes it.
FieldDef dbf_field(const FieldDef& in) {
  FieldDef out = in;
  switch (in.kind) {
    case FieldKind::kInteger:
      out.dbf_type = 'N';
      out.width = in.width > 0 ? in.width : 9;
      out.decimals = 0;
      break;
    case FieldKind::kInteger64:
      out.dbf_type = 'N';
      out.width = in.width > 0 ? in.width : 18;
      out.decimals = 0;
      break;
    case FieldKind::kReal:
      out.dbf_type = 'N';
      out.width = in.width > 0 ? in.width : 24;
      // The input's decimals count only together with its width; without a width both fall back to
      // 24 and 15.
      out.decimals = in.width > 0 ? in.decimals : 15;
      break;
    case FieldKind::kDate:
      out.dbf_type = 'D';
      out.width = 8;
      out.decimals = 0;
      break;
    default:
      out.dbf_type = 'C';
      out.width = in.width > 0 && in.width <= 254 ? in.width : 254;
      out.decimals = 0;
      break;
  }
  // The field descriptor holds the width in a single byte.
  if (out.width > 255) out.width = 255;
  // Leaves room for a digit and the point: width 10 with 9 decimals becomes 8 decimals, and width
  // 1 gets 0.
  if (out.decimals > out.width - 2) out.decimals = std::max(0, out.width - 2);
  return out;
}

// dBase names are at most ten bytes and told apart without case.
void fit_names(std::vector<FieldDef>& fields) {
  // Compares with the two fixed columns and the fields before this one only, so the first holder
  // of a name keeps it and later ones are changed.
  auto clash = [&](std::size_t upto, const std::string& name) {
    if (::strcasecmp(name.c_str(), "ID") == 0 || ::strcasecmp(name.c_str(), "ELEV") == 0)
      return true;
    for (std::size_t j = 0; j < upto; ++j)
      if (::strcasecmp(fields[j].name.c_str(), name.c_str()) == 0) return true;
    return false;
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string& name = fields[i].name;
    if (name.size() > kDbfNameBytes) name.resize(kDbfNameBytes);
    for (int n = 1; clash(i, name) && n < 1000; ++n) {
      const std::string tail = "_" + std::to_string(n);
      // The name is cut so that the tail still fits in ten bytes: a second "Population" becomes
      // "Populati_1", and a third goes through that name to "Populati_2".
      name = name.substr(0, std::min(name.size(), kDbfNameBytes - tail.size())) + tail;
    }
  }
}

}  // namespace

// The leading fields when the input has no ID or ELEV of its own.
FieldDef TQwriter_shp::own_id() {
  FieldDef f;
  f.name = "ID";
  f.kind = FieldKind::kInteger64;
  f.dbf_type = 'N';
  f.width = kIdWidth;
  f.offset = 1;
  return f;
}

FieldDef TQwriter_shp::own_elev() {
  FieldDef f;
  f.name = "ELEV";
  f.kind = FieldKind::kReal;
  f.dbf_type = 'N';
  f.width = kElevWidth;
  f.decimals = kElevDecimals;
  f.offset = 1 + kIdWidth;
  return f;
}

TQwriter* make_shp_writer(std::FILE* stream, const char* file_name, std::FILE* shx,
                          std::FILE* dbf) {
  auto writer = std::make_unique<TQwriter_shp>();
  // When open() refuses, the writer is deleted here and its destructor closes shx and dbf.
  return writer->open(stream, file_name, shx, dbf) ? writer.release() : nullptr;
}

TQwriter_shp::TQwriter_shp() = default;

TQwriter_shp::~TQwriter_shp() {
  // Never closed: leave the side files as far as they were written.
  if (shx_) std::fclose(shx_);
  if (dbf_) std::fclose(dbf_);
}

bool TQwriter_shp::open(std::FILE* stream, const char* file_name, std::FILE* shx, std::FILE* dbf) {
  shx_ = shx;  // owned from here: the destructor closes them on failure
  dbf_ = dbf;
  if (!stream) return false;
  if (stream == stdout) {
    message("ERROR: cannot use stdout for TQwriter_shp\n");
    return false;
  }
  shp_ = stream;
  const std::string name = file_name ? file_name : "stdout";
  shx_name_ = shp_side_file_name(name, ".shx");
  dbf_name_ = shp_side_file_name(name, ".dbf");
  start_chain();
  num_records_ = 0;
  file_length_ = kHeaderWords;
  truncated_ = false;
  return true;
}

void TQwriter_shp::set_attributes(const AttributeRows* rows) {
  rows_ = rows;
  out_fields_.clear();
  in_index_.clear();
  copy_bytes_ = rows && rows->dbf_rows();
  id_ = own_id();
  elev_ = own_elev();
  table_ = copy_bytes_ ? dynamic_cast<const DbfRows*>(rows) : nullptr;
  utf8_text_ = rows && rows->encoding() == "UTF-8";
  if (!rows) return;
  // The input's own ID and ELEV keep their definitions (and, from a
  // table, their bytes) in the two leading fields.
  for (const FieldDef& in : rows->fields()) {
    if (in.role == FieldRole::kCarried) continue;
    FieldDef& lead = in.role == FieldRole::kId ? id_ : elev_;
    lead = copy_bytes_ ? in : dbf_field(in);
    lead.name = in.role == FieldRole::kId ? "ID" : "ELEV";
    if (!copy_bytes_ && in.role == FieldRole::kId) lead.width = std::max(lead.width, kIdWidth);
    lead.source = static_cast<int>(&in - rows->fields().data());
  }
  id_.offset = 1;
  elev_.offset = 1 + id_.width;
  int size = elev_.offset + elev_.width;  // a row is its deletion flag, ID, ELEV, the rest
  for (const FieldDef& in : rows->fields()) {
    if (in.role != FieldRole::kCarried) continue;
    FieldDef out = copy_bytes_ ? in : dbf_field(in);
    if (size + out.width > kDbfMaxRecordSize) {
      message("WARNING: field '%s' does not fit in the table of %s; not written\n", in.name.c_str(),
              dbf_name_.c_str());
      continue;
    }
    out.offset = size;
    size += out.width;
    out_fields_.push_back(out);
    in_index_.push_back(static_cast<int>(&in - rows->fields().data()));
  }
  fit_names(out_fields_);
}

// Said once for the whole set, as a failure of the .shp is.
void TQwriter_shp::side_error(bool shx) {
  const int error = errno ? errno : EIO;
  const std::string reason = (shx ? shx_name_ : dbf_name_) + ": " + std::strerror(error);
  report_write_error(reason.c_str());
}

bool TQwriter_shp::put(std::FILE* stream, const void* bytes, std::size_t n) {
  // A side file that was not asked for counts as written, so callers need no test of their own.
  if (!stream) return true;
  if (std::fwrite(bytes, 1, n, stream) == n) return true;
  if (stream == shp_)
    report_write_error();
  else
    side_error(stream == shx_);
  return false;
}

void TQwriter_shp::write_head() {
  unsigned char h[kHeaderBytes] = {};  // box and ranges patched at close
  store_be<int32_t>(h + kFileCodeAt, kFileCode);
  store_be<int32_t>(h + kFileLengthAt, kHeaderWords);
  store_le<int32_t>(h + kVersionAt, kVersion);
  store_le<int32_t>(h + kShapeTypeAt, kPolyLineZ);
  put(shp_, h, sizeof h);
  put(shx_, h, sizeof h);
  // The table's rows are appended with the records; count patched at close.
  const std::size_t nfields = 2 + out_fields_.size();
  const std::size_t header_size = kDbfHeadBytes + kDbfFieldBytes * nfields + 1;
  const int record_size = out_fields_.empty()
                              ? elev_.offset + elev_.width
                              : out_fields_.back().offset + out_fields_.back().width;
  std::vector<unsigned char> d(header_size, 0);
  d[0] = kDbfVersion;
  std::memcpy(d.data() + kDbfDateAt, kDbfDate, sizeof kDbfDate);
  store_le<uint16_t>(d.data() + kDbfHeaderLengthAt,
                     static_cast<uint16_t>(std::min<std::size_t>(header_size, 65535)));
  store_le<uint16_t>(d.data() + kDbfRecordLengthAt, static_cast<uint16_t>(record_size));
  // The bytes of a table keep its LDID (and its .cpg beside); other text
  // is UTF-8, which no LDID names: 0, and the .cpg says it.
  d[kDbfLanguageAt] = table_ ? table_->language_id() : rows_ ? 0 : kDbfLanguage;
  put_field(d.data() + kDbfHeadBytes, "ID", id_.dbf_type, id_.width, id_.decimals);
  put_field(d.data() + kDbfHeadBytes + kDbfFieldBytes, "ELEV", elev_.dbf_type, elev_.width,
            elev_.decimals);
  for (std::size_t i = 0; i < out_fields_.size(); ++i) {
    const FieldDef& f = out_fields_[i];
    put_field(d.data() + kDbfHeadBytes + kDbfFieldBytes * (2 + i), f.name.c_str(), f.dbf_type,
              f.width, f.decimals);
  }
  d[header_size - 1] = kDbfHeaderEnd;
  put(dbf_, d.data(), d.size());
  row_.assign(static_cast<std::size_t>(record_size), ' ');
}

void TQwriter_shp::write_polyline(const ChainedPolyline& line) {
  if (truncated_) return;
  const int64_t content = content_words(line.count, line.measured);
  if (!room_for_record(content)) return;
  double lo[3], hi[3];
  put_record(line, content, lo, hi);
  merge_box(lo, hi);
  const int64_t offset_words = file_length_;
  num_records_++;
  file_length_ += kRecordHeaderWords + content;
  put_index_entry(offset_words, content);
  put_table_row(hi[2], line.row);
}

bool TQwriter_shp::room_for_record(int64_t content_words) {
  // Size of the .shx with this record's entry included, computed in 64 bits so that the comparison
  // itself cannot overflow.
  const int64_t index_words = kHeaderWords + kIndexRecordWords * (int64_t{num_records_} + 1);
  if (file_length_ + kRecordHeaderWords + content_words <= size_limit_words_ &&
      index_words <= size_limit_words_ && num_records_ != INT32_MAX)
    return true;
  message("ERROR: shapefile size limit reached, output truncated\n");
  raise_exit_status(kExitData);
  truncated_ = true;
  return false;
}

// The file's box covers exactly the records written: the first record's
// box replaces whatever was set before.
void TQwriter_shp::merge_box(const double lo[3], const double hi[3]) {
  for (int k = 0; k < 3; ++k) {
    box_lo_[k] = num_records_ == 0 ? lo[k] : std::min(box_lo_[k], lo[k]);
    box_hi_[k] = num_records_ == 0 ? hi[k] : std::max(box_hi_[k], hi[k]);
  }
}

// The caller fills the n bytes and then passes the same n to record_done(). The pointer holds only
// until the next call, which may send the block or resize record_.
unsigned char* TQwriter_shp::record_space(std::size_t n) {
  if (n > kBlockBytes) {  // a record larger than a block goes alone
    // Earlier records still in the block must reach the file first, or the order would no longer
    // match the index offsets.
    send_block();
    try {
      record_.resize(n);
    } catch (const std::bad_alloc&) {
      fatal(kExitData, "FATAL ERROR: out of memory\n");
    }
    return record_.data();
  }
  if (!block_) block_ = std::make_unique<unsigned char[]>(kBlockBytes);
  // With 262000 of the 262144 bytes used, a record of 152 does not fit in the 144 left: the block
  // is sent and the record starts at its beginning.
  if (kBlockBytes - block_used_ < n) send_block();
  return block_.get() + block_used_;
}

void TQwriter_shp::record_done(const unsigned char* record, std::size_t n) {
  // The same test as in record_space(), so it tells which of the two buffers holds the record.
  if (n > kBlockBytes)
    put(shp_, record, n);
  else
    block_used_ += n;
}

void TQwriter_shp::send_block() {
  if (block_used_ == 0) return;
  put(shp_, block_.get(), block_used_);
  // Emptied even when the write failed, so that the next record finds room; put() has reported the
  // failure.
  block_used_ = 0;
}

// Record number num_records_ + 1: one part, absolute values throughout. Its
// box goes to lo and hi; the points are walked once.
void TQwriter_shp::put_record(const ChainedPolyline& line, int64_t content_words, double lo[3],
                              double hi[3]) {
  const std::size_t n = static_cast<std::size_t>(line.count);
  const std::size_t bytes = kRecordHeaderBytes + 2 * static_cast<std::size_t>(content_words);
  unsigned char* p = record_space(bytes);
  unsigned char* c = p + kRecordHeaderBytes;
  unsigned char* xy = c + kPartsAt + 4;
  unsigned char* z = xy + 16 * n + 16;  // after Zmin, Zmax
  unsigned char* m = z + 8 * n + 16;    // after Mmin, Mmax, when measured
  // Absolute points are written as they are; relative floats get the
  // offset added (0.0 without offset_d: no negative zero reaches the
  // files). Adding is monotonic, so the box of the sums is the box of the
  // floats plus the offset.
  const bool add = !line.absolute_points;
  const double o[3] = {add && offset_d ? offset_d[0] : 0.0, add && offset_d ? offset_d[1] : 0.0,
                       add && offset_d ? offset_d[2] : 0.0};
  const ChainPoint* points = line.data;
  auto at = [&](std::size_t i, int k) { return add ? o[k] + points[i].xyz[k] : points[i].xyz[k]; };
  double x0 = at(0, 0), y0 = at(0, 1), z0 = at(0, 2);
  double x1 = x0, y1 = y0, z1 = z0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v[3] = {at(i, 0), at(i, 1), at(i, 2)};
    x0 = std::min(x0, v[0]);
    y0 = std::min(y0, v[1]);
    z0 = std::min(z0, v[2]);
    x1 = std::max(x1, v[0]);
    y1 = std::max(y1, v[1]);
    z1 = std::max(z1, v[2]);
    store_le<double>(xy + 16 * i, v[0]);
    store_le<double>(xy + 16 * i + 8, v[1]);
    store_le<double>(z + 8 * i, v[2]);  // each point keeps its own z
  }
  lo[0] = x0, lo[1] = y0, lo[2] = z0;
  hi[0] = x1, hi[1] = y1, hi[2] = z1;
  store_be<int32_t>(p + kRecordNumberAt, num_records_ + 1);
  store_be<int32_t>(p + kRecordLengthAt, static_cast<int32_t>(content_words));
  store_le<int32_t>(c + kContentTypeAt, kPolyLineZ);
  store_le<double>(c + kContentBoxAt, lo[0]);
  store_le<double>(c + kContentBoxAt + 8, lo[1]);
  store_le<double>(c + kContentBoxAt + 16, hi[0]);
  store_le<double>(c + kContentBoxAt + 24, hi[1]);
  store_le<int32_t>(c + kNumPartsAt, 1);
  store_le<int32_t>(c + kNumPointsAt, line.count);
  store_le<int32_t>(c + kPartsAt, 0);
  store_le<double>(z - 16, lo[2]);
  store_le<double>(z - 8, hi[2]);
  if (line.measured) {
    double m0 = points[0].m, m1 = m0;
    for (std::size_t i = 0; i < n; ++i) {
      m0 = std::min(m0, points[i].m);
      m1 = std::max(m1, points[i].m);
      store_le<double>(m + 8 * i, points[i].m);
    }
    store_le<double>(m - 16, m0);
    store_le<double>(m - 8, m1);
    m_lo_ = measured_ ? std::min(m_lo_, m0) : m0;
    m_hi_ = measured_ ? std::max(m_hi_, m1) : m1;
    measured_ = true;
  }
  record_done(p, bytes);
}

void TQwriter_shp::put_index_entry(int64_t offset_words, int64_t content_words) {
  unsigned char index[kIndexRecordBytes];
  // The narrowing relies on room_for_record() having kept both values within the size limit, by
  // default 0x7fffffff words.
  store_be<int32_t>(index, static_cast<int32_t>(offset_words));
  store_be<int32_t>(index + 4, static_cast<int32_t>(content_words));
  put(shx_, index, sizeof index);
}

// ID is the input's own or the record number, ELEV the input's own or
// the polyline's highest z; the fields of its row follow (blank without
// one).
void TQwriter_shp::put_table_row(double elevation, int32_t row) {
  char* r = row_.data();
  r[0] = static_cast<char>(kDbfNotDeleted);
  const std::size_t lead =
      static_cast<std::size_t>(elev_.offset) + static_cast<std::size_t>(elev_.width);
  std::memset(r + 1, ' ', lead - 1);
  if (id_.source < 0)
    put_number(r + id_.offset, id_.width, 0, num_records_);
  else if (row >= 0)
    put_own(r + id_.offset, id_, row);
  if (elev_.source < 0 || row < 0 || !put_own(r + elev_.offset, elev_, row)) {
    FieldValue z;  // the highest z where the input gives no ELEV
    z.tag = FieldValue::Tag::kReal;
    z.real = elevation;
    if (elev_.source < 0)
      elev_decimals_ = std::max(elev_decimals_, put_elevation(r + elev_.offset, elevation));
    else
      put_field_value(r + elev_.offset, elev_, z);
  }
  if (!out_fields_.empty()) {
    if (row < 0) {
      std::memset(r + lead, ' ', row_.size() - lead);
    } else if (copy_bytes_) {
      const char* in = rows_->record(row);
      const std::vector<FieldDef>& from = rows_->fields();
      for (std::size_t i = 0; i < out_fields_.size(); ++i)
        std::memcpy(r + out_fields_[i].offset,
                    in + from[static_cast<std::size_t>(in_index_[i])].offset,
                    static_cast<std::size_t>(out_fields_[i].width));
    } else {
      for (std::size_t i = 0; i < out_fields_.size(); ++i)
        put_value(r + out_fields_[i].offset, out_fields_[i], in_index_[i], row);
    }
  }
  put(dbf_, r, row_.size());
}

// The input's own ID or ELEV of `row`: its bytes from a table, else its
// value; false when it is null.
bool TQwriter_shp::put_own(char* at, const FieldDef& out, int32_t row) const {
  if (copy_bytes_) {
    const FieldDef& in = rows_->fields()[static_cast<std::size_t>(out.source)];
    const char* from = rows_->record(row) + in.offset;
    std::memcpy(at, from, static_cast<std::size_t>(out.width));
    for (int i = 0; i < out.width; ++i)
      if (from[i] != ' ') return true;
    return false;
  }
  FieldValue v;
  rows_->value(row, out.source, &v);
  put_field_value(at, out, v);
  return v.tag != FieldValue::Tag::kNull;
}

void TQwriter_shp::put_value(char* at, const FieldDef& out, int field, int32_t row) const {
  FieldValue v;
  rows_->value(row, field, &v);
  put_field_value(at, out, v);
}

// A value of another format in its dBase field; blank when null, stars
// when a number does not fit.
void TQwriter_shp::put_field_value(char* at, const FieldDef& out, const FieldValue& v) const {
  const std::size_t width = static_cast<std::size_t>(out.width);
  std::memset(at, ' ', width);
  char text[400];
  int n = 0;
  switch (v.tag) {
    case FieldValue::Tag::kNull:
      return;
    case FieldValue::Tag::kInteger:
      n = std::snprintf(text, sizeof text, "%*lld", out.width, static_cast<long long>(v.integer));
      break;
    case FieldValue::Tag::kReal:
      n = std::snprintf(text, sizeof text, "%*.*f", out.width, out.decimals, v.real);
      if (n > out.width)
        n = std::snprintf(text, sizeof text, "%*.*e", out.width, std::max(0, out.width - 8),
                          v.real);
      break;
    case FieldValue::Tag::kDate:
      n = std::snprintf(text, sizeof text, "%04d%02d%02d", v.year, v.month, v.day);
      break;
    case FieldValue::Tag::kText: {
      // Left-aligned, cut at the width, and never inside a UTF-8 character.
      std::size_t n_bytes = std::min(v.length, width);
      if (n_bytes < v.length && utf8_text_)
        while (n_bytes > 0 && (static_cast<unsigned char>(v.text[n_bytes]) & 0xC0) == 0x80)
          --n_bytes;
      std::memcpy(at, v.text, n_bytes);
      return;
    }
  }
  if (n < 0) return;
  if (static_cast<std::size_t>(n) > width) {
    std::memset(at, '*', width);
    return;
  }
  std::memcpy(at, text, static_cast<std::size_t>(n));
}

void TQwriter_shp::patch_header() {
  unsigned char box[48];  // the box, then the Z range right after it
  // Without records, the box that was set (if any) stands.
  const bool have_box = num_records_ > 0 || (bb_min_f && bb_max_f);
  // Without records and without a box set before, the zeros from write_head() stay.
  if (have_box) {
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      lo[k] = num_records_ > 0 ? box_lo_[k] : abs(k, bb_min_f[k]);
      hi[k] = num_records_ > 0 ? box_hi_[k] : abs(k, bb_max_f[k]);
    }
    for (std::size_t k = 0; k < 2; ++k) {
      store_le<double>(box + 8 * k, lo[k]);
      store_le<double>(box + 16 + 8 * k, hi[k]);
    }
    store_le<double>(box + (kZRangeAt - kBoxAt), lo[2]);
    store_le<double>(box + (kZRangeAt - kBoxAt) + 8, hi[2]);
  }
  unsigned char mrange[16];
  store_le<double>(mrange, m_lo_);
  store_le<double>(mrange + 8, m_hi_);
  struct Target {
    std::FILE* stream;
    int64_t words;
  };
  const Target targets[2] = {{shp_, file_length_},
                             {shx_, kHeaderWords + kIndexRecordWords * int64_t{num_records_}}};
  for (const Target& t : targets) {
    if (!t.stream) continue;
    unsigned char length[4];
    store_be<int32_t>(length, static_cast<int32_t>(t.words));
    // The chain stops at the first failed step, so nothing is written at a position that was not
    // reached. The M range is touched only if some line was measured.
    const bool ok =
        std::fseek(t.stream, kFileLengthAt, SEEK_SET) == 0 && put(t.stream, length, 4) &&
        (!have_box || (std::fseek(t.stream, kBoxAt, SEEK_SET) == 0 && put(t.stream, box, 48))) &&
        (!measured_ ||
         (std::fseek(t.stream, kMRangeAt, SEEK_SET) == 0 && put(t.stream, mrange, 16)));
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
  put(dbf_, &kDbfFileEnd, 1);
  unsigned char count[4];
  store_le<int32_t>(count, num_records_);
  // ELEV declares as many decimals as its most precise level was given,
  // so that readers that print it by the field's decimals show that level.
  const unsigned char decimals = static_cast<unsigned char>(elev_decimals_);
  const long elev_decimals_at = kDbfHeadBytes + kDbfFieldBytes + kDbfFieldDecimalsAt;
  if (std::fseek(dbf_, kDbfRecordCountAt, SEEK_SET) != 0 || !put(dbf_, count, 4) ||
      (elev_decimals_ != kElevDecimals &&
       (std::fseek(dbf_, elev_decimals_at, SEEK_SET) != 0 || !put(dbf_, &decimals, 1))))
    side_error(false);
}

void TQwriter_shp::finish_side(std::FILE*& stream, bool shx) {
  if (!stream) return;
  // The error flag is read before fclose(), after which the stream may not be used. The stream is
  // closed even if the flush failed.
  const bool ok = std::fflush(stream) == 0 && !std::ferror(stream);
  if (std::fclose(stream) != 0 || !ok) side_error(shx);
  // Keeps the destructor from closing the stream a second time.
  stream = nullptr;
}

void TQwriter_shp::write_tail(bool close_file) {
  // Must come first: once patch_header() has moved the file position, records still in the block
  // would overwrite the wrong place.
  send_block();
  patch_header();
  finish_dbf();
  finish_stream(shp_, close_file);
  shp_ = nullptr;
  // The side files are closed whatever close_file says; that flag goes only to the .shp stream.
  finish_side(shx_, true);
  finish_side(dbf_, false);
}
