/*
 * Picks the table field that supplies a shapefile's z and hands the reader a source giving one
 * number per record. The table is read twice: once in full for the z range, then again through a
 * second reader that advances in step with the shapefile's records. The two passes share only the
 * path and the field index.
 */
#include "formats/shp_zfield.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "formats/dbf_reader.h"
#include "formats/elevation_field.h"
#include "formats/shp_layout.h"
#include "formats/shp_side_files.h"
#include "io/messages.h"

namespace {

// The records of the table, one per record of the main file.
class TableZ final : public ShpZSource {
 public:
  TableZ(std::string path, int field) : path_(std::move(path)), field_(field) {}

  bool open() { return table_.open(path_.c_str()); }

  // Rows of records the reader passed without asking (null shapes read
  // ahead at open) are stepped over.
  bool next(int32_t record, double* z) override {
    // Records count from 1 and read_ is the row now held: with read_ at 1, asking for record 4
    // reads three rows and leaves row 4 current.
    while (read_ < record) {
      if (!table_.next_record()) {
        message("ERROR: '%s' has %lld records and the shapefile at least %d\n", path_.c_str(),
                static_cast<long long>(read_), record);
        raise_exit_status(kExitData);
        return false;
      }
      ++read_;
    }
    *z = table_.number(field_);
    return true;
  }

  // Compares the table's own record count, not read_, so surplus rows that next() never reaches
  // are reported too.
  void end(int32_t records) override {
    if (table_.record_count == records) return;
    message("ERROR: '%s' has %lld records and the shapefile %d\n", path_.c_str(),
            static_cast<long long>(table_.record_count), records);
    raise_exit_status(kExitData);
  }

 private:
  std::string path_;
  int field_;
  DbfReader table_;
  int64_t read_ = 0;
};

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool take_z_from_table(TQreader_shp& reader, const char* shp_name, const char* zfield) {
  const bool is_2d = !shp_layout::has_z(reader.shape_type);
  if (!zfield && !is_2d) return true;
  if (!shp_name) {
    if (!zfield) return true;
    message("ERROR: no numeric field '%s' in '%s'\n", zfield, "stdin");
    return false;
  }
  const std::string path = shp_side_file_found(shp_name, ".dbf");
  // A missing table is an error only when a field was asked for by name; otherwise z stays flat.
  if (!zfield && !is_regular_file(path)) {  // nothing to choose from
    warn_flat_z("");
    return true;
  }
  DbfReader table;
  if (!table.open(path.c_str())) return false;
  const ElevationField chosen = zfield ? ElevationField() : table.elevation_field();
  const int field = zfield ? table.find_numeric_field(zfield) : chosen.index;
  if (field < 0) {
    if (!zfield) {
      warn_flat_z(chosen.candidates);
      return true;
    }
    message("ERROR: no numeric field '%s' in '%s'\n", zfield, shp_name);
    return false;
  }
  if (!zfield)
    message("using field '%s' for z\n", table.fields[static_cast<std::size_t>(field)].name.c_str());
  // One pass for the z range first: writers take the box before any vertex.
  double zmin = 0, zmax = 0;
  // The first row sets both ends, so 5, 3, 9 gives 3 to 9 rather than 0 to 9; an empty table
  // leaves 0 to 0.
  for (bool first = true; table.next_record(); first = false) {
    const double z = table.number(field);
    zmin = first ? z : std::min(zmin, z);
    zmax = first ? z : std::max(zmax, z);
  }
  auto source = std::make_unique<TableZ>(path, field);
  if (!source->open()) return false;
  // The source must already be open: set_z_source may at once ask it for the record the reader has
  // read ahead.
  reader.set_z_source(std::move(source), zmin, zmax);
  reader.z_field = field;
  return true;
}
