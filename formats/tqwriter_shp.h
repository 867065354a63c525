#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "formats/shp_layout.h"
#include "stream/attributes.h"
#include "stream/chained_polyline_writer.h"

class DbfRows;

// Writes the surviving polylines as a PolyLineZ shapefile: one record of
// one part per connected polyline, appended the moment it is complete,
// with its .shx record and .dbf row (ID, ELEV, then the fields of the
// feature it came from) at the same time; M values go to the M block.
class TQwriter_shp : public ChainedPolylineWriter {
 public:
  TQwriter_shp();
  ~TQwriter_shp() override;

  // `stream` is the .shp, `shx` and `dbf` its side files (null: not
  // written), all owned by the writer from here on and closed by close().
  // `file_name` names the .shp in messages. Standard output is refused,
  // as a shapefile needs seeking back.
  bool open(std::FILE* stream, const char* file_name, std::FILE* shx, std::FILE* dbf);

  // Largest size of the .shp and .shx in 16-bit words (their length field).
  static constexpr int64_t kMaxFileWords = 0x7fffffff;
  void set_size_limit_words(int64_t words) { size_limit_words_ = words; }

  bool keeps_m() const override { return true; }
  void set_attributes(const AttributeRows* rows) override;

 private:
  void write_head() override;
  void write_polyline(const ChainedPolyline& line) override;
  void write_tail(bool close_file) override;

  // The parts of write_polyline: false once the size limit is reached.
  bool room_for_record(int64_t content_words);
  void merge_box(const double lo[3], const double hi[3]);
  void put_record(const ChainedPolyline& line, int64_t content_words, double lo[3], double hi[3]);
  // Room for a record of n bytes: in the block, or alone when larger.
  unsigned char* record_space(std::size_t n);
  void record_done(const unsigned char* record, std::size_t n);
  void send_block();  // the records gathered so far to the .shp
  void put_index_entry(int64_t offset_words, int64_t content_words);
  void put_table_row(double elevation, int32_t row);
  void put_value(char* at, const FieldDef& out, int field, int32_t row) const;
  bool put_own(char* at, const FieldDef& out, int32_t row) const;
  void put_field_value(char* at, const FieldDef& out, const FieldValue& v) const;
  static FieldDef own_id();
  static FieldDef own_elev();

  void patch_header();
  void finish_dbf();
  bool put(std::FILE* stream, const void* bytes, std::size_t n);
  void side_error(bool shx);  // reported once for the set, naming the file
  void finish_side(std::FILE*& stream, bool shx);
  // Adding to 0.0 without offset_d: no negative zero reaches the files.
  double abs(int k, float rel) const { return (offset_d ? offset_d[k] : 0.0) + rel; }

  std::FILE* shp_ = nullptr;
  std::FILE* shx_ = nullptr;
  std::FILE* dbf_ = nullptr;
  std::string shx_name_, dbf_name_;
  int32_t num_records_ = 0;
  double box_lo_[3] = {0, 0, 0}, box_hi_[3] = {0, 0, 0};  // of the records written
  int64_t file_length_ = shp_layout::kHeaderWords;        // .shp in 16-bit words
  int64_t size_limit_words_ = kMaxFileWords;
  bool truncated_ = false;
  std::unique_ptr<unsigned char[]> block_;  // records not written yet
  std::size_t block_used_ = 0;
  std::vector<unsigned char> record_;  // a record larger than a block, reused
  // The fields after ID and ELEV: their dBase definitions, and where each
  // one's bytes go in a row; copied as stored from a table of the same
  // layout.
  const AttributeRows* rows_ = nullptr;
  // ID and ELEV; `source` is the input's field that gives the value (an
  // index into rows_), -1: the record number, the highest z.
  FieldDef id_ = own_id(), elev_ = own_elev();
  std::vector<FieldDef> out_fields_;
  std::vector<int> in_index_;  // each one's field in rows_
  bool copy_bytes_ = false;
  const DbfRows* table_ = nullptr;  // rows_ when they are a table's
  bool utf8_text_ = false;          // rows_ give UTF-8: cut between characters
  std::vector<char> row_;           // one .dbf row, reused
  double m_lo_ = 0, m_hi_ = 0;      // of the records written, when measured
  bool measured_ = false;
  int elev_decimals_ = 6;  // the most an ELEV text was given
};

// Factory hook: constructs and opens a shapefile writer on the streams.
TQwriter* make_shp_writer(std::FILE* stream, const char* file_name, std::FILE* shx, std::FILE* dbf);
