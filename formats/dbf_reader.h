#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Reads the attribute table (.dbf) beside a shapefile, record by record in
// step with the .shp. Only what taking z from a numeric field needs.
class DbfReader {
 public:
  struct Field {
    std::string name;
    char type;         // 'N', 'F', 'C', 'D', 'L', ...
    int32_t offset;    // in the record, after the deletion flag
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
  // The one numeric field named ELEV, ELEVATION, CONTOUR, HEIGHT or Z (any
  // case); -1 when there is none or more than one.
  int elevation_field() const;

  // Moves to the next record; false after the last one or on a short read.
  bool next_record();
  // The number in `field` of the current record; `fallback` when blank or
  // unreadable.
  double number(int field, double fallback = 0.0) const;

  int64_t record_count = 0;  // from the header
  int32_t header_length = 0;
  int32_t record_length = 0;
  std::vector<Field> fields;

 private:
  std::FILE* file_ = nullptr;
  std::vector<char> block_;  // whole records, read a block at a time
  std::size_t block_records_ = 0, next_in_block_ = 0;
  const char* record_ = nullptr;
  int64_t records_read_ = 0;
};

// True for the field names taken for z without asking: ELEV, ELEVATION,
// CONTOUR, HEIGHT and Z, in any case. Shared with the GDAL reader.
bool is_elevation_field_name(const char* name);

// Said of 2D input when no field gives z, so that a field with another
// name (or one of several candidates) is not silently ignored: z is 0
// everywhere. `candidates`: the elevation-named numeric fields found,
// quoted and comma-separated ("'ELEV', 'Z'"); empty when there is none.
void warn_flat_z(const std::string& candidates);
