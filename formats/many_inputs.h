#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/progress.h"
#include "stream/attributes.h"
#include "stream/coordinate_system.h"
#include "stream/polyline_parts.h"
#include "stream/tqwriter.h"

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
  // The encoding of the rows' text.
  void set_encoding(const std::string& encoding) { encoding_ = encoding; }
  // Input `input`'s text is ISO-8859-1, to be made UTF-8.
  void set_latin1(int input, bool latin1) {
    if (latin1_.size() <= static_cast<std::size_t>(input))
      latin1_.resize(static_cast<std::size_t>(input) + 1);
    latin1_[static_cast<std::size_t>(input)] = latin1;
  }
  // Applies -select to the union; false after a message.
  bool select_fields(const char* names, const char* input_name);
  // A new row (held once) with the values of input `input`'s own fields
  // (null: none) and `source` for the source field.
  int32_t copy(int input, const FieldValue* values, const std::string& source);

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
  std::vector<bool> latin1_;      // by input: text to be made UTF-8
  std::vector<Cell> cells_;       // fields().size() per slot
  std::vector<std::string> texts_;
};

// What the inputs of a run are read with.
struct ManySettings {
  const char* zfield = nullptr;     // -zfield
  const char* select = nullptr;     // -select, over the union
  const char* srcfield = nullptr;   // -srcfield: the field naming the source
  CoordinateSystem* srs = nullptr;  // set to the inputs' common system
  bool srs_given = false;           // -s_srs: the inputs' own are not compared
  int jobs = 1;                     // inputs decoded at once, on threads when more than 1
  // -t_srs (null: none): inputs in different systems are each reprojected
  // to it as they are read, which is then the stream's system.
  const CoordinateSystem* target = nullptr;
};

struct DecodedBlock;
class DecodePool;
class InputDecoder;

// Several shapefiles and GDAL layers read as one stream of parts, in
// the order given. Each input is opened and checked by open(), then
// closed; they are opened again as they are read, one at a time (or, with
// jobs > 1, up to `jobs` ahead on worker threads, each held to a few
// blocks), so a run over thousands holds few open. Whichever thread
// decodes, the parts, messages and statuses arrive in input order, so
// every run is the same. Joining (join_ends) is done here over all of
// them: an input's end never finalizes an open end, only the end of the
// last input does.
class ManyInputsReader final : public PolylinePartsReader {
 public:
  ManyInputsReader();
  ~ManyInputsReader() override;

  // Opens and checks every input; false after a message (a usage error).
  bool open(std::vector<InputSource> inputs, const ManySettings& settings);
  void close(bool close_file) override;

  std::size_t inputs() const { return inputs_.size(); }
  // The inputs were in different systems, each reprojected to -t_srs.
  bool reprojected() const { return !transforms_.empty(); }
  // The progress line to tell which input is read (null: none).
  void set_progress(Progress* progress) { progress_ = progress; }
  // A partitioned run: every component with an end still open at the
  // end of the inputs that lies on the edge of `extent` (xmin, ymin,
  // xmax, ymax; null: the box of the inputs' points) goes to `border`,
  // each of its pieces as it was read, and not into the stream. The
  // inputs are read twice: once to find those components (the join
  // itself, `snap` and `on_globe` as join_ends'), once to deliver. Call after open,
  // before the first event.
  void set_border(TQwriter* border, const double* extent, double snap, bool on_globe);
  // Pieces written to the border so far.
  int64_t border_pieces() const { return border_pieces_; }

 private:
  bool has_source() const override { return open_; }
  bool load_parts() override;
  // Opens input `k`, its messages into *said and its system into *srs;
  // null after a message.
  std::unique_ptr<TQreader> open_input(std::size_t k, std::string* said,
                                       CoordinateSystem* srs) const;
  // Opens input `k` (its messages into opened_said_[k]) and notes what
  // the check needs; thread-safe for distinct k.
  struct Checked;
  void check_input(std::size_t k, Checked* c);
  // Says what the checks said and refuses what does not go together, in
  // input order; sets the stream up from them.
  bool judge(const std::vector<Checked>& checked, const ManySettings& settings);
  bool choose_encoding(const std::vector<Checked>& checked);
  bool reproject_inputs(const std::vector<Checked>& checked, const CoordinateSystem& target);
  // The next block of input reading_, decoded here or by the pool.
  DecodedBlock* take_block();
  void replay(const DecodedBlock& block);
  // The next part of block_ into the parts tables; false when it went to
  // the border instead.
  bool take_part();
  void find_border_parts();

  std::vector<InputSource> inputs_;
  std::vector<std::string> opened_said_;  // what opening each said in the check
  std::vector<std::string> labels_;
  std::vector<std::size_t> input_fields_;  // each input's own field count
  std::string zfield_;
  bool has_zfield_ = false;
  int jobs_ = 1;
  std::unique_ptr<UnionRows> rows_;
  // By input, to -t_srs's system when the inputs' systems differ (else
  // empty); each is used by one thread at a time.
  std::vector<std::unique_ptr<gdal::LonLatTransform>> transforms_;
  std::unique_ptr<InputDecoder> decoder_;    // -j 1: the input being read
  std::unique_ptr<DecodePool> pool_;         // -j N
  std::unique_ptr<DecodedBlock> own_block_;  // -j 1: the block decoded here
  DecodedBlock* block_ = nullptr;            // the block parts are taken from
  std::size_t block_part_ = 0;               // its next part
  std::size_t reading_ = 0;                  // the input being read
  std::vector<FieldValue> values_;           // a feature's values, text pointers set
  int input_status_ = 0;                     // the largest status reading the current input raised
  Progress* progress_ = nullptr;
  bool open_ = false;
  // -border: where the pieces go, the edge, and which parts are on it.
  TQwriter* border_ = nullptr;
  bool border_extent_given_ = false, border_found_ = false;
  double border_extent_[4] = {0, 0, 0, 0};
  double snap_ = 0;
  bool on_globe_ = false;
  std::vector<uint8_t> border_part_;  // by part number, 1: on the edge
  std::size_t part_number_ = 0;
  int64_t border_pieces_ = 0;
};
