#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/elevation_field.h"
#include "io/block_input.h"
#include "stream/attributes.h"

// Reads the attribute table (.dbf) beside a shapefile, record by record in
// step with the .shp. Only what taking z from a numeric field needs.
class DbfReader {
 public:
  struct Field {
    std::string name;
    char type;       // 'N', 'F', 'C', 'D', 'L', ...
    int32_t offset;  // in the record, after the deletion flag
    int32_t length;
    int32_t decimals;
  };

  DbfReader() = default;
  ~DbfReader();
  DbfReader(const DbfReader&) = delete;
  DbfReader& operator=(const DbfReader&) = delete;

  // False, with "ERROR: cannot open file '%s'\n" or "ERROR: '%s' is not a
  // dBase table\n", when the table cannot be read.
  bool open(const char* path);
  void close();

  // The numeric field (types N and F) named `name`, any case; -1 if none.
  int find_numeric_field(const char* name) const;
  // The numeric field that gives z when none is named (elevation_field.h).
  ElevationField elevation_field() const;

  // Moves to the next record; false after the last one or on a short read.
  bool next_record();
  // The number in `field` of the current record; `fallback` when blank or
  // unreadable.
  double number(int field, double fallback = 0.0) const;
  // The current record, deletion flag first; null before the first.
  const char* record() const { return record_; }

  int64_t record_count = 0;  // from the header
  uint8_t language_id = 0;   // the language driver (LDID); 0: none given
  int32_t header_length = 0;
  int32_t record_length = 0;
  std::vector<Field> fields;

 private:
  std::FILE* file_ = nullptr;
  BlockInput input_;              // the rows, read a block at a time
  const char* record_ = nullptr;  // in input_, consumed by the next call
  int64_t records_read_ = 0;
};

// The encoding, in GDAL's names, that a table's .cpg text (its first line;
// empty: no .cpg) or, without one, its language driver byte names, as
// GDAL's shapefile driver reads them; empty when neither says.
std::string dbf_encoding(const std::string& cpg_text, uint8_t language_id);

// The rows of the table beside a shapefile, as the records of its main
// file come: every field, its bytes as stored, in the encoding its .cpg
// (`cpg_path`, when it is a regular file) or its LDID names.
class DbfRows final : public AttributeRows {
 public:
  // False after the table's message when it cannot be read.
  bool open(const std::string& path, const std::string& cpg_path = std::string());
  // A new row (held once) for main-file record `record` (from 1, null
  // shapes too), the rows of records passed over stepped over; a blank
  // row past the end of the table, which is damage (said once).
  int32_t load(int32_t record);
  bool dbf_rows() const override { return true; }
  const char* record(int32_t slot) const override {
    return arena_.data() + static_cast<std::size_t>(slot) * length_;
  }
  void value(int32_t slot, int field, FieldValue* out) const override;
  // The marks of the bytes' encoding, kept with them: the .cpg as read
  // and the table's LDID.
  std::string code_page() const override { return code_page_; }
  uint8_t language_id() const { return table_.language_id; }

 private:
  void free_row(int32_t /*slot*/) override {}  // the slot's bytes are reused
  std::string code_page_;

  DbfReader table_;
  std::string path_;
  std::size_t length_ = 0;
  int64_t read_ = 0;
  bool ended_ = false;        // the table ended before a record of the main file
  std::vector<char> arena_;   // one record per slot
  mutable std::string text_;  // value()'s trimmed text
};
