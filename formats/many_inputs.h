#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/progress.h"
#include "stream/attributes.h"
#include "stream/coordinate_system.h"
#include "stream/polyline_parts.h"

// One input of a run over several: a file (or data source name) and the
// layer to read of it (empty: the one a single -i would read).
struct InputSource {
  std::string name;
  std::string format;  // empty: guessed from the name
  std::string layer;
  // How messages and -srcfield name it: the name, and "|layername=L"
  // where a layer was chosen.
  std::string label() const { return layer.empty() ? name : name + "|layername=" + layer; }
};

// The rows of a run over several inputs: the union of their fields by
// name (any case), each feature's values copied in, a field its input
// lacks null. Types that disagree are widened as GDAL widens them when it
// merges layers: Integer with Integer64 is Integer64, either with Real is
// Real, anything else String.
class UnionRows final : public AttributeRows {
 public:
  // Adds the fields of `input` (label for the widening warning); the
  // field map of that input is returned by index.
  int add_input(const std::vector<FieldDef>& fields, const std::string& label);
  // Appends the field that names each feature's source.
  void add_source_field(const std::string& name);
  // Applies -select to the union; false after a message.
  bool select_fields(const char* names, const char* input_name);
  // A new row (held once) with the values of `slot` of input `input`'s
  // rows (null: no fields) and `source` for the source field.
  int32_t copy(int input, const AttributeRows* rows, int32_t slot, const std::string& source);

  void value(int32_t slot, int field, FieldValue* out) const override;

 private:
  struct Cell {
    FieldValue value;  // text in texts_
    std::size_t text_at = 0;
  };
  void free_row(int32_t /*slot*/) override {}  // cells stay for reuse
  // Per input, the index of each union field in its fields (-1: none),
  // by the union's position before -select.
  std::vector<std::vector<int>> maps_;
  std::vector<int> union_index_;  // fields() position -> position before select
  int source_field_ = -1;         // before select; -1: none
  std::vector<Cell> cells_;       // fields().size() per slot
  std::vector<std::string> texts_;
};

// What the inputs of a run are read with.
struct ManySettings {
  const char* zfield = nullptr;    // -zfield
  const char* select = nullptr;    // -select, over the union
  const char* srcfield = nullptr;  // -srcfield: the field naming the source
  CoordinateSystem* srs = nullptr;   // set to the inputs' common system
  bool srs_given = false;            // -s_srs: the inputs' own are not compared
};

// Several shapefiles and GDAL layers read as one stream of parts, in
// the order given. Each input is opened and checked by open(), then
// closed; they are opened again one at a time as they are read, so a
// run over thousands holds one open. Joining (join_ends) is done here
// over all of them: an input's end never finalizes an open end, only
// the end of the last input does.
class ManyInputsReader final : public PolylinePartsReader {
 public:
  ManyInputsReader() = default;
  ~ManyInputsReader() override;

  // Opens and checks every input; false after a message (a usage error).
  bool open(std::vector<InputSource> inputs, const ManySettings& settings);
  void close(bool close_file) override;

  std::size_t inputs() const { return inputs_.size(); }
  // The progress line to tell which input is read (null: none).
  void set_progress(Progress* progress) { progress_ = progress; }
  // The 1-based number of the input being read (0 before the first).
  std::size_t reading() const { return next_; }

 private:
  bool has_source() const override { return open_; }
  bool load_parts() override;
  // Opens input `k`, its messages into *said and its system into *srs;
  // null after a message.
  std::unique_ptr<TQreader> open_input(std::size_t k, std::string* said,
                                       CoordinateSystem* srs) const;
  void finish_current();

  std::vector<InputSource> inputs_;
  std::vector<std::string> opened_said_;  // what opening each said in the check
  std::vector<std::string> labels_;
  std::string zfield_;
  bool has_zfield_ = false;
  std::unique_ptr<UnionRows> rows_;
  std::unique_ptr<TQreader> current_;
  PolylinePartsReader* current_parts_ = nullptr;
  std::size_t next_ = 0;
  int64_t current_serial_ = -1;  // of the input's row that row copies
  Progress* progress_ = nullptr;
  int status_at_open_ = 0;  // the run's exit status when the current input was opened
  bool open_ = false;
};
