#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The kinds of field values that travel from an input's features to the
// polylines kept of them.
enum class FieldKind : uint8_t { kInteger, kInteger64, kReal, kString, kDate, kOther };

// What a field of the input is to the output: carried under its name
// after ID and ELEV, or the source of the value of one of those two.
enum class FieldRole : uint8_t { kCarried, kId, kElev };

// One field as the input defines it. `name` is the output's (see
// AttributeRows::select for the naming rule).
struct FieldDef {
  std::string name;
  FieldRole role = FieldRole::kCarried;
  FieldKind kind = FieldKind::kString;
  char dbf_type = 0;  // the dBase type letter of a table's field; 0 otherwise
  int width = 0;      // 0: not given
  int decimals = 0;
  int source = -1;  // its index among the input's own fields
  int offset = 0;   // a table's field: its bytes in the record
};

// One value, as a writer of another format reads it.
struct FieldValue {
  enum class Tag { kNull, kInteger, kReal, kText, kDate } tag = Tag::kNull;
  int64_t integer = 0;
  double real = 0;
  const char* text = nullptr;  // kText: valid until the next call
  std::size_t length = 0;
  int year = 0, month = 0, day = 0;
};

// The rows of the features whose polylines are still open, by slot. The
// reader holds the current feature's row; every component of the cleaner
// holds the row of the feature its first segment came from. A row lives
// while anything holds it, so memory follows the open front. A slot is
// reused once its row is freed; `serial` tells which of two rows was read
// first.
class AttributeRows {
 public:
  AttributeRows() = default;
  AttributeRows(const AttributeRows&) = delete;
  AttributeRows& operator=(const AttributeRows&) = delete;
  virtual ~AttributeRows();

  const std::vector<FieldDef>& fields() const { return fields_; }
  // Rows are the records of a dBase table laid out as fields() say.
  virtual bool dbf_rows() const { return false; }
  // The record of `slot` (deletion flag first) when dbf_rows().
  virtual const char* record(int32_t /*slot*/) const { return nullptr; }
  // Field `field` (an index into fields()) of the row in `slot`.
  virtual void value(int32_t slot, int field, FieldValue* out) const = 0;

  // The encoding of value()'s text and of the field names, in GDAL's
  // names ("UTF-8", "ISO-8859-1", "CP1252"); empty: the input does not say.
  const std::string& encoding() const { return encoding_; }
  // What a .cpg beside a dBase table of these rows holds: a table's own
  // .cpg as read (empty: it has none), else the name of encoding().
  virtual std::string code_page() const { return encoding_; }

  void acquire(int32_t slot) {
    if (slot >= 0) ++slots_[static_cast<std::size_t>(slot)].refs;
  }
  void release(int32_t slot) {
    if (slot >= 0 && --slots_[static_cast<std::size_t>(slot)].refs == 0) free_slot(slot);
  }
  int64_t serial(int32_t slot) const { return slots_[static_cast<std::size_t>(slot)].serial; }
  // Rows held now (for tests).
  std::size_t rows_in_use() const { return slots_.size() - free_.size(); }

  // Decides what travels. The input's own ID (a field named ID, any case,
  // of integers) and its elevation (a numeric field named ELEV) give the
  // values of the output's ID and ELEV, so that a second pass adds no field
  // and the source's ID keeps its name; they stay last in fields() with
  // their role. The field `z_source` (an index among the input's fields,
  // -1: none) gave z, which ELEV holds: it is not carried unless `names`
  // names it. The others are carried: those named in `names`
  // (comma-separated, any case, in that order; null: all, empty: none),
  // a remaining ID or ELEV renamed. False after
  // "ERROR: no field '%s' in '%s'\n" for a name the input does not have.
  bool select(const char* names, const char* input_name, int z_source = -1);

 protected:
  // A slot for a new row, held once (by the reader); serials increase.
  int32_t new_slot();
  // The row of `slot` is no longer held: give its storage up or keep it
  // for reuse.
  virtual void free_row(int32_t slot) = 0;
  // The fields of the input, before select() (names as the input's).
  std::vector<FieldDef> fields_;
  std::string encoding_ = "UTF-8";

 private:
  struct Slot {
    int32_t refs;
    int64_t serial;
  };
  void free_slot(int32_t slot);
  std::vector<Slot> slots_;
  std::vector<int32_t> free_;
  int64_t next_serial_ = 0;
};

// Renames a field called ID or ELEV (any case) to ID_1, ELEV_1 (or the
// next free number) so that the two leading fields keep their names.
void rename_reserved_fields(std::vector<FieldDef>& fields);
