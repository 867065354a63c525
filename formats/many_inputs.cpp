/*
 * Reads several inputs as one stream of parts with one merged attribute table. open() has
 * check_input open and close the inputs, and judge() goes through what was noted in input order,
 * refuses what does not fit together and sets up fields, encoding, offset and box. After that
 * load_parts() drives the reading: take_block decodes a block, replay says its messages, and
 * take_part copies one part out and puts its feature's values into UnionRows. These steps share
 * reading_, block_ and block_part_ as the position in the stream. With a border set, the first
 * load_parts() call first runs a whole extra decoding pass to number the parts and mark those that
 * go there.
 */
#include "formats/many_inputs.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "formats/gdal_backend.h"
#include "formats/input_decoder.h"
#include "formats/tqreader_factory.h"
#include "io/messages.h"
#include "stream/open_ends.h"

namespace {

const char* kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::kInteger:
      return "Integer";
    case FieldKind::kInteger64:
      return "Integer64";
    case FieldKind::kReal:
      return "Real";
    case FieldKind::kString:
      return "String";
    case FieldKind::kDate:
      return "Date";
    case FieldKind::kOther:
      break;
  }
  return "other";
}

bool integral(FieldKind k) { return k == FieldKind::kInteger || k == FieldKind::kInteger64; }

// The type two layers' fields of one name are merged into.
FieldKind widened(FieldKind a, FieldKind b) {
  // Dates, strings and other kinds survive only when both sides agree; Date with Integer, for
  // instance, falls through to String.
  if (a == b) return a;
  if (integral(a) && integral(b)) return FieldKind::kInteger64;
  if ((integral(a) || a == FieldKind::kReal) && (integral(b) || b == FieldKind::kReal))
    return FieldKind::kReal;
  return FieldKind::kString;
}

// The name a system goes by in messages: the first quoted name of its WKT.
std::string system_name(const CoordinateSystem& cs) {
  if (!cs.known()) return "no known coordinate system";
  std::string wkt = cs.srs() ? cs.srs()->to_wkt(false) : cs.prj_text();
  const std::size_t open = wkt.find('"');
  // If there is no opening quote, npos is passed on as it is, since npos + 1 would wrap to 0 and
  // start a search from the beginning.
  const std::size_t close = open == std::string::npos ? open : wkt.find('"', open + 1);
  if (close == std::string::npos) return "an unnamed coordinate system";
  return "'" + wkt.substr(open + 1, close - open - 1) + "'";
}

// `a_wkt` caches a's WKT across calls (empty: not made yet), as a is the
// first input's, compared with each of the others.
bool same_system(const CoordinateSystem& a, const CoordinateSystem& b, std::string* a_wkt) {
  // Two unknown systems count as the same, an unknown and a known one as different.
  if (!a.known() || !b.known()) return a.known() == b.known();
  const std::string pa = a.prj_text(), pb = b.prj_text();
  // Equal projection text settles it without making any WKT. Different text proves nothing yet, as
  // one system can be written in several ways, so the WKT decides below.
  if (!pa.empty() && pa == pb) return true;
  if (!a.srs() || !b.srs()) return false;
  if (a_wkt->empty()) *a_wkt = a.srs()->to_wkt(false);
  return *a_wkt == b.srs()->to_wkt(false);
}

}  // namespace

// Fields are matched by name, ignoring case, and new ones are appended, so the position of a union
// field never changes while inputs are added. The index returned is the number of earlier calls;
// judge() calls this once per input in order, which is why copy() can be given the input number.
int UnionRows::add_input(const std::vector<FieldDef>& fields, const std::string& label) {
  // The map covers the union as it is now plus what this input adds. It is not extended when later
  // inputs bring more fields; copy() takes a position past its end as a missing field.
  std::vector<int> map(fields_.size(), -1);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldDef& f = fields[i];
    std::size_t j = 0;
    while (j < fields_.size() && ::strcasecmp(fields_[j].name.c_str(), f.name.c_str()) != 0) ++j;
    if (j == fields_.size()) {
      FieldDef d = f;
      d.offset = 0;
      fields_.push_back(d);
      map.push_back(static_cast<int>(i));
      continue;
    }
    map[j] = static_cast<int>(i);
    FieldDef& u = fields_[j];
    const FieldKind kind = widened(u.kind, f.kind);
    if (kind != u.kind) {
      // Said before u.kind is overwritten, because the text names the kind the union had until now
      // as well as the new one.
      message("WARNING: field '%s' is %s in '%s' and %s before it: read as %s\n", u.name.c_str(),
              kind_name(f.kind), label.c_str(), kind_name(u.kind), kind_name(kind));
      u.kind = kind;
      u.dbf_type = 0;
      u.decimals = kind == FieldKind::kReal ? 15 : 0;
      u.width = 0;
    } else if (u.dbf_type != f.dbf_type || u.width < f.width || u.decimals < f.decimals) {
      if (u.dbf_type != f.dbf_type) u.dbf_type = 0;
      // The larger width wins, so 10 and 12 give 12, but a union width of 0 is kept and not raised
      // by a later input.
      if (u.width != 0 && f.width > u.width) u.width = f.width;
      if (f.width == 0) u.width = 0;
      if (f.decimals > u.decimals) u.decimals = f.decimals;
    }
  }
  maps_.push_back(std::move(map));
  for (std::size_t j = 0; j < fields_.size(); ++j) fields_[j].source = static_cast<int>(j);
  return static_cast<int>(maps_.size()) - 1;
}

// source_field_ is a position before selection, so this has to run before select_fields.
void UnionRows::add_source_field(const std::string& name) {
  FieldDef d;
  d.name = name;
  d.kind = FieldKind::kString;
  source_field_ = static_cast<int>(fields_.size());
  d.source = source_field_;
  fields_.push_back(d);
}

// Each field is stamped with its union position before select() cuts the list down, and the stamps
// are read back afterwards. If A, B, C is reduced to C, A, union_index_ becomes {2, 0}. It is
// needed without a selection too, since copy() looks up each field through union_index_.
bool UnionRows::select_fields(const char* names, const char* input_name) {
  for (std::size_t j = 0; j < fields_.size(); ++j) fields_[j].source = static_cast<int>(j);
  if (!select(names, input_name)) return false;
  union_index_.clear();
  for (const FieldDef& f : fields_) union_index_.push_back(f.source);
  return true;
}

// Cells lie in one array at slot * field count + field, so the field list must be final before the
// first row is copied: with 3 fields, field 1 of slot 2 is cell 7.
int32_t UnionRows::copy(int input, const FieldValue* values, const std::string& source) {
  const int32_t s = new_slot();
  const std::size_t n = fields_.size();
  if (cells_.size() < (static_cast<std::size_t>(s) + 1) * n)
    cells_.resize((static_cast<std::size_t>(s) + 1) * n);
  if (texts_.size() <= static_cast<std::size_t>(s)) texts_.resize(static_cast<std::size_t>(s) + 1);
  std::string& text = texts_[static_cast<std::size_t>(s)];
  text.clear();
  const std::vector<int>& map = maps_[static_cast<std::size_t>(input)];
  char number[64];
  for (std::size_t f = 0; f < n; ++f) {
    Cell& cell = cells_[static_cast<std::size_t>(s) * n + f];
    // The slot may have held another row, and the `continue` below leaves the cell as it is set
    // here, so it has to be reset first.
    cell.value = FieldValue();
    const int u = union_index_[f];
    FieldValue v;
    // Tested before the map is used, since the source field comes from no input and is filled even
    // when `values` is null.
    if (u == source_field_) {
      v.tag = FieldValue::Tag::kText;
      v.text = source.c_str();
      v.length = source.size();
    } else {
      // If input 0 has two fields and input 1 adds a third, input 0's map has two entries and
      // union position 2 gives -1, so that cell stays empty.
      const int from =
          static_cast<std::size_t>(u) < map.size() ? map[static_cast<std::size_t>(u)] : -1;
      if (from < 0 || !values) continue;
      v = values[from];
    }
    // Into the union's type: integers widen to reals, anything to text.
    const FieldKind kind = fields_[f].kind;
    // A double holds integers exactly only up to 2^53; larger ones may be rounded here.
    if (kind == FieldKind::kReal && v.tag == FieldValue::Tag::kInteger) {
      v.tag = FieldValue::Tag::kReal;
      v.real = static_cast<double>(v.integer);
    } else if (kind == FieldKind::kString && v.tag != FieldValue::Tag::kText &&
               v.tag != FieldValue::Tag::kNull) {
      // `number` is shared by all fields of the row, so the text made here must be appended to
      // `text` before the next field is handled. A date comes out as 2024/03/07, a real with up to
      // 15 significant digits.
      int len = 0;
      if (v.tag == FieldValue::Tag::kInteger)
        len = std::snprintf(number, sizeof number, "%lld", static_cast<long long>(v.integer));
      else if (v.tag == FieldValue::Tag::kReal)
        len = std::snprintf(number, sizeof number, "%.15g", v.real);
      else
        len = std::snprintf(number, sizeof number, "%04d/%02d/%02d", v.year, v.month, v.day);
      v.tag = FieldValue::Tag::kText;
      v.text = number;
      v.length = len > 0 ? static_cast<std::size_t>(len) : 0;
    }
    cell.value = v;
    if (v.tag == FieldValue::Tag::kText) {
      // An offset is kept instead of a pointer, because `text` may move in memory as later fields
      // are appended; value() makes the pointer.
      cell.text_at = text.size();
      if (u != source_field_ && static_cast<std::size_t>(input) < latin1_.size() &&
          latin1_[static_cast<std::size_t>(input)]) {
        // Bytes below 0x80 are the same in both encodings, others become two: 0xE9 gives 0xC3
        // (0xC0 | 3) and 0xA9 (0x80 | 0x29). The length is therefore taken again afterwards.
        for (std::size_t i = 0; i < v.length; ++i) {  // ISO-8859-1 to UTF-8
          const auto b = static_cast<unsigned char>(v.text[i]);
          if (b < 0x80) {
            text.push_back(static_cast<char>(b));
          } else {
            text.push_back(static_cast<char>(0xC0 | (b >> 6)));
            text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
          }
        }
        cell.value.length = text.size() - cell.text_at;
      } else {
        text.append(v.text, v.length);
      }
      // The terminator lets value() hand out a C string and is not counted in the length; the next
      // text starts after it.
      text.push_back('\0');
    }
  }
  return s;
}

// A text pointer given out here lasts only until the next copy(), which may refill the slot or
// resize texts_ and move its strings.
void UnionRows::value(int32_t slot, int field, FieldValue* out) const {
  const Cell& cell =
      cells_[static_cast<std::size_t>(slot) * fields_.size() + static_cast<std::size_t>(field)];
  *out = cell.value;
  if (out->tag == FieldValue::Tag::kText)
    out->text = texts_[static_cast<std::size_t>(slot)].c_str() + cell.text_at;
}

ManyInputsReader::ManyInputsReader() = default;
// Defined here and not in the header, because the unique_ptr members need the complete types to
// destroy them, and the header only declares those.
ManyInputsReader::~ManyInputsReader() = default;

std::unique_ptr<TQreader> ManyInputsReader::open_input(std::size_t k, std::string* said,
                                                       CoordinateSystem* srs) const {
  const InputSource& in = inputs_[k];
  TQreaderFactory factory;
  factory.set_file_name(in.name.c_str());
  if (!in.format.empty()) factory.set_file_format(in.format.c_str());
  if (!in.layer.empty()) factory.set_layer(in.layer.c_str());
  if (has_zfield_) factory.set_zfield(zfield_.c_str());
  factory.set_coordinate_system(srs);
  // Only what factory.open() says is captured; the earlier target is put back before returning,
  // also when no reader came out.
  std::string* outer = capture_messages(said);
  std::unique_ptr<TQreader> reader = factory.open();
  capture_messages(outer);
  return reader;
}

// What the check of one input found, the reader closed again.
struct ManyInputsReader::Checked {
  bool opened = false, parts = false, has_m = false, has_offset = false, has_box = false;
  CoordinateSystem srs;
  std::vector<FieldDef> fields;
  std::string encoding;  // of its fields' text
  double offset[3] = {0, 0, 0};
  double box[6] = {0, 0, 0, 0, 0, 0};  // absolute, min then max
};

void ManyInputsReader::check_input(std::size_t k, Checked* c) {
  std::unique_ptr<TQreader> reader = open_input(k, &opened_said_[k], &c->srs);
  // `opened` stays false, and judge() stops at this input after printing what opening it said.
  if (!reader) return;
  c->opened = true;
  // The parts interface is what tells shapefiles and GDAL layers from line streams, which judge()
  // refuses.
  c->parts = dynamic_cast<PolylinePartsReader*>(reader.get()) != nullptr;
  c->has_m = reader->has_m;
  if (reader->attributes) {
    c->fields = reader->attributes->fields();
    c->encoding = reader->attributes->encoding();
  }
  if (reader->offset_d) {
    c->has_offset = true;
    for (int i = 0; i < 3; ++i) c->offset[i] = reader->offset_d[i];
    // The reader's box is in floats relative to its own offset. It is made absolute in doubles so
    // that boxes of inputs with different offsets can be compared: offset 500000 with a minimum of
    // -12.5 gives 499987.5.
    if (reader->bb_min_f && reader->bb_max_f) {
      c->has_box = true;
      for (int i = 0; i < 3; ++i) {
        c->box[i] = reader->offset_d[i] + reader->bb_min_f[i];
        c->box[i + 3] = reader->offset_d[i] + reader->bb_max_f[i];
      }
    }
  }
  reader->close(true);
}

bool ManyInputsReader::open(std::vector<InputSource> inputs, const ManySettings& settings) {
  inputs_ = std::move(inputs);
  jobs_ = settings.jobs;
  input_fields_.clear();
  has_zfield_ = settings.zfield != nullptr;
  zfield_ = settings.zfield ? settings.zfield : "";
  rows_ = std::make_unique<UnionRows>();
  opened_said_.assign(inputs_.size(), std::string());
  labels_.clear();
  for (const InputSource& in : inputs_) labels_.push_back(in.label());
  // Every input is opened and closed, on threads with -j: those up to the
  // first that is not a shapefile here, so that GDAL is started before
  // any thread opens through it. Then they are judged in order.
  std::vector<Checked> checked(inputs_.size());
  std::size_t serial = 0;
  // With one job this loop checks all inputs. With more, a.shp, b.gpkg, c.gpkg has a and b checked
  // here, and the threads start at c. A format that cannot be told counts as not a shapefile.
  while (serial < inputs_.size()) {
    check_input(serial, &checked[serial]);
    TQreaderFactory guess;
    guess.set_file_name(inputs_[serial].name.c_str());
    if (!inputs_[serial].format.empty()) guess.set_file_format(inputs_[serial].format.c_str());
    const char* format = guess.file_format();
    // The inputs after this one are still unchecked, but judge() returns at the first that did not
    // open and so never looks at them.
    if (!checked[serial].opened) return judge(checked, settings);  // said in order
    ++serial;
    if (jobs_ > 1 && !(format && std::strcmp(format, "shp") == 0)) break;
  }
  if (serial < inputs_.size()) {
    std::atomic<std::size_t> next{serial};
    std::vector<std::thread> threads;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(jobs_), inputs_.size());
    for (std::size_t t = 0; t < n; ++t)
      threads.emplace_back([&] {
        // The atomic increment gives each k to one thread, and each writes only to its own
        // elements of vectors that are not resized meanwhile, so no lock is needed.
        for (std::size_t k; (k = next++) < inputs_.size();) check_input(k, &checked[k]);
      });
    // Joined before judge() reads what the threads wrote.
    for (std::thread& t : threads) t.join();
  }
  return judge(checked, settings);
}

// A transformation for every input to `target`, the offset taken there;
// the box of the inputs in their own systems says nothing there.
bool ManyInputsReader::reproject_inputs(const std::vector<Checked>& checked,
                                        const CoordinateSystem& target) {
  for (std::size_t k = 0; k < checked.size(); ++k) {
    const CoordinateSystem& from = checked[k].srs;
    std::unique_ptr<gdal::LonLatTransform> t;
    if (from.known() && from.srs() && target.srs())
      t = gdal::backend().transform(*from.srs(), *target.srs());
    if (!t) {
      message(from.known() ? "ERROR: GDAL has no transformation from the system of '%s' to -t_srs\n"
                           : "ERROR: '%s' has no known coordinate system to reproject from\n",
              labels_[k].c_str());
      // Emptied on failure, as reprojected() and the choice of decoder transformation go by
      // whether this list is empty.
      transforms_.clear();
      return false;
    }
    transforms_.push_back(std::move(t));
  }
  bb_min_f = bb_max_f = nullptr;
  // The offset came from the first input, so its transformation is the one that fits. If the point
  // cannot be transformed, zero is used instead.
  if (offset_d && !transforms_[0]->apply(offset_d, 1, 3))
    for (int i = 0; i < 3; ++i) offset_d[i] = 0;
  return true;
}

// Text is carried as read where every input has one encoding; UTF-8
// and ISO-8859-1 (a table that does not say) mix as UTF-8; other mixes
// are refused, since the program cannot recode them.
bool ManyInputsReader::choose_encoding(const std::vector<Checked>& checked) {
  int first = -1;
  bool mixed = false;
  for (std::size_t k = 0; k < checked.size(); ++k) {
    if (checked[k].fields.empty()) continue;
    if (first < 0) first = static_cast<int>(k);
    // Comparing with the first input that has fields is enough: if none differs from it, they all
    // agree. Inputs without fields have no text and take no part.
    mixed = mixed || checked[k].encoding != checked[static_cast<std::size_t>(first)].encoding;
  }
  if (first < 0) return true;
  if (!mixed) {
    rows_->set_encoding(checked[static_cast<std::size_t>(first)].encoding);
    return true;
  }
  auto recodable = [](const std::string& e) { return e == "UTF-8" || e == "ISO-8859-1"; };
  for (std::size_t k = 0; k < checked.size(); ++k) {
    const Checked& c = checked[k];
    if (c.fields.empty() || recodable(c.encoding)) continue;
    // Named beside the first input with fields in another encoding.
    std::size_t o = static_cast<std::size_t>(first);
    while (o < checked.size() && (checked[o].fields.empty() || checked[o].encoding == c.encoding))
      ++o;
    if (o == checked.size()) o = static_cast<std::size_t>(first);
    message("ERROR: the inputs' texts are in different encodings: '%s' is in %s, '%s' in %s\n",
            labels_[o].c_str(), checked[o].encoding.c_str(), labels_[k].c_str(),
            c.encoding.empty() ? "an encoding it does not say" : c.encoding.c_str());
    return false;
  }
  // Only the ISO-8859-1 inputs are marked for recoding; text from the UTF-8 ones is copied byte
  // for byte.
  rows_->set_encoding("UTF-8");
  for (std::size_t k = 0; k < checked.size(); ++k)
    rows_->set_latin1(static_cast<int>(k), checked[k].encoding == "ISO-8859-1");
  return true;
}

bool ManyInputsReader::judge(const std::vector<Checked>& checked, const ManySettings& settings) {
  CoordinateSystem first_srs;
  bool differ = false;  // systems that differ, with -t_srs
  std::string first_wkt;
  double box[6] = {0, 0, 0, 0, 0, 0};
  bool box_known = true;
  for (std::size_t k = 0; k < inputs_.size(); ++k) {
    const std::string& label = labels_[k];
    const Checked& c = checked[k];
    // Printed here and not while checking, so that messages come in input order whatever the
    // threads did.
    message("%s", opened_said_[k].c_str());
    if (!c.opened) return false;
    if (!c.parts) {
      message(
          "ERROR: '%s' is a line stream: several inputs are read only from shapefiles and "
          "GDAL layers\n",
          label.c_str());
      return false;
    }
    // The one place where inputs in different systems are refused, or
    // with -t_srs reprojected.
    if (!settings.srs_given) {
      if (k == 0) {
        first_srs = c.srs;
      } else if (!same_system(first_srs, c.srs, &first_wkt) && settings.target) {
        // One input that differs from the first is enough for all to be given a transformation,
        // the first included.
        differ = true;
      } else if (!same_system(first_srs, c.srs, &first_wkt)) {
        message(
            "ERROR: the inputs are in different coordinate systems: '%s' is in %s, '%s' in "
            "%s\n",
            labels_[0].c_str(), system_name(first_srs).c_str(), label.c_str(),
            system_name(c.srs).c_str());
        return false;
      }
    }
    // One input with measures gives the whole stream measures; the decoders are told so through
    // has_m.
    has_m = has_m || c.has_m;
    rows_->add_input(c.fields, label);
    input_fields_.push_back(c.fields.size());
    if (k == 0 && c.has_offset) {
      make_offset();
      for (int i = 0; i < 3; ++i) offset_d[i] = c.offset[i];
    }
    // A single input without a box makes the box of the whole unknown, and none is then published.
    if (!c.has_box) {
      box_known = false;
      continue;
    }
    for (int i = 0; i < 3; ++i) {
      // The first input seeds the box and later ones widen it: x from 2 to 5 and from 4 to 9 gives
      // 2 to 9.
      if (k == 0 || c.box[i] < box[i]) box[i] = c.box[i];
      if (k == 0 || c.box[i + 3] > box[i + 3]) box[i + 3] = c.box[i + 3];
    }
  }
  if (!choose_encoding(checked)) return false;
  if (differ && !reproject_inputs(checked, *settings.target)) return false;
  // If the systems agree, nothing is reprojected here even when a target is set, and the caller
  // gets the inputs' common system.
  if (settings.srs) *settings.srs = differ ? *settings.target : first_srs;
  // Added after the inputs' own fields and before the selection, so that -select can name it too.
  if (settings.srcfield) rows_->add_source_field(settings.srcfield);
  if (!rows_->select_fields(settings.select, labels_.empty() ? nullptr : labels_[0].c_str()))
    return false;
  if (box_known && !differ && offset_d && !inputs_.empty()) {
    make_bounding_box();
    for (int i = 0; i < 3; ++i) {
      bb_min_f[i] = static_cast<float>(box[i] - offset_d[i]);
      bb_max_f[i] = static_cast<float>(box[i + 3] - offset_d[i]);
    }
  }
  attributes = rows_->fields().empty() ? nullptr : rows_.get();
  reset_event_fields();
  v_absolute = true;
  post_order = false;
  clear_parts();
  reading_ = 0;
  open_ = true;
  return true;
}

DecodedBlock* ManyInputsReader::take_block() {
  const char* zfield = has_zfield_ ? zfield_.c_str() : nullptr;
  if (jobs_ > 1) {
    // Built on the first call and not in open(), when has_m and transforms_ are already settled
    // for all inputs.
    if (!pool_) pool_ = std::make_unique<DecodePool>(inputs_, zfield, has_m, jobs_, transforms_);
    return pool_->next(reading_);
  }
  if (!decoder_)
    decoder_ =
        std::make_unique<InputDecoder>(inputs_[reading_], zfield, has_m,
                                       transforms_.empty() ? nullptr : transforms_[reading_].get());
  if (!own_block_) own_block_ = std::make_unique<DecodedBlock>();
  decoder_->fill(own_block_.get());
  // Dropping the decoder after the last block makes the next call build one for the following
  // input, as load_parts() has moved reading_ on by then.
  if (own_block_->last) decoder_.reset();
  return own_block_.get();
}

// Says what decoding the block said, in input order, and what follows.
void ManyInputsReader::replay(const DecodedBlock& block) {
  const std::size_t k = reading_;
  if (block.first) {
    input_status_ = 0;
    if (progress_)
      progress_->set_input(static_cast<int64_t>(k) + 1, static_cast<int64_t>(inputs_.size()));
    // What opening said was said by the check already, unless it differs.
    if (block.opened != opened_said_[k]) message("%s", block.opened.c_str());
  }
  message("%s", block.said.c_str());
  // The status is kept as a maximum over the input's blocks, so damage met in an early block is
  // still known at the last one, where it is reported once.
  if (block.status > input_status_) input_status_ = block.status;
  if (block.failed) {
    message("ERROR: input %zu of %zu '%s' can no longer be opened\n", k + 1, inputs_.size(),
            labels_[k].c_str());
    raise_exit_status(kExitData);
    return;
  }
  if (!block.last) return;
  m_seen = m_seen || block.m_seen;
  // The reader said what is wrong; which of the many it was is said here.
  if (input_status_ == kExitData)
    message("ERROR: input %zu of %zu '%s' is damaged: what was read before the damage is kept\n",
            k + 1, inputs_.size(), labels_[k].c_str());
}

// Loops until a part is ready or the inputs run out. A block may hold no parts, or have all of
// them sent to the border, and then the next one is fetched.
bool ManyInputsReader::load_parts() {
  if (border_ && !border_found_) find_border_parts();
  for (;;) {
    if (block_ && block_part_ < block_->ends.size()) {
      if (take_part()) return true;
      continue;
    }
    // Moved on only after all parts of the last block are taken, since take_part() uses reading_
    // to find the field count, map and label.
    if (block_ && block_->last) ++reading_;
    block_ = nullptr;
    if (reading_ == inputs_.size()) return false;
    block_ = take_block();
    block_part_ = 0;
    replay(*block_);
  }
}

bool ManyInputsReader::take_part() {
  const DecodedBlock& b = *block_;
  // `ends` holds running point counts: with {3, 7}, part 0 is points 0 to 2 and part 1 is points 3
  // to 6, so first is 3 and n is 4.
  const int32_t first = block_part_ == 0 ? 0 : b.ends[block_part_ - 1];
  const int32_t n = b.ends[block_part_] - first;
  double* points = room_for(points_, 3 * static_cast<std::size_t>(n));
  std::memcpy(points, b.points.data() + 3 * static_cast<std::size_t>(first),
              3 * static_cast<std::size_t>(n) * sizeof(double));
  double* m = nullptr;
  if (has_m) {
    m = room_for(measures_, static_cast<std::size_t>(n));
    std::memcpy(m, b.measures.data() + first, static_cast<std::size_t>(n) * sizeof(double));
  }
  int32_t* starts = room_for(part_starts_, 2);
  starts[0] = 0;
  starts[1] = n;
  num_parts_ = 1;
  const int32_t values_at = b.starts_row[block_part_];
  // A negative index means the part goes on with the current feature and shares its row. The very
  // first part gets a row in any case, so that there is one to refer to.
  if (attributes && (values_at >= 0 || row < 0)) {
    const FieldValue* values = nullptr;
    const std::size_t count = input_fields_[reading_];
    if (values_at >= 0 && count > 0 &&
        static_cast<std::size_t>(values_at) + count <= b.values.size()) {
      const FieldValue* from = b.values.data() + values_at;
      values_.assign(from, from + count);
      // In a decoded block a text value carries its offset into b.text in `integer`; 12 becomes
      // b.text.data() + 12. This is done on a copy, leaving the block unchanged.
      for (FieldValue& v : values_)
        if (v.tag == FieldValue::Tag::kText) v.text = b.text.data() + v.integer;
      values = values_.data();
    }
    // Released before copying, so that a slot nobody else holds can be used again for the new row.
    rows_->release(row);
    row = rows_->copy(static_cast<int>(reading_), values, labels_[reading_]);
  }
  ++block_part_;
  // Counts all parts, those for the border too, because border_part_ is indexed by the numbers
  // find_border_parts() gave in the same order.
  const std::size_t number = part_number_++;
  if (!border_ || number >= border_part_.size() || !border_part_[number]) return true;
  // On the edge: the piece waits, as it is, for the final run.
  if (m)
    for (int32_t i = 0; i < n && !m_seen; ++i) m_seen = m[i] != 0;
  border_->l_row = row;
  border_->write_part(points, m, n, false);
  ++border_pieces_;
  return false;
}

void ManyInputsReader::set_border(TQwriter* border, const double* extent, double snap,
                                  bool on_globe) {
  border_ = border;
  border_extent_given_ = extent != nullptr;
  for (int i = 0; extent && i < 4; ++i) border_extent_[i] = extent[i];
  snap_ = snap;
  on_globe_ = on_globe;
}

void ManyInputsReader::find_border_parts() {
  border_found_ = true;
  // The join of the run itself, on the parts alone: which parts make one
  // component (union-find over part numbers), and which ends stay open.
  OpenEnds ends(snap_, on_globe_);
  std::vector<int32_t> parent;
  auto find = [&](int32_t a) {
    while (parent[static_cast<std::size_t>(a)] != a) {
      // Points each visited entry at its grandparent, which keeps later searches short.
      const int32_t up = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(a)])];
      parent[static_cast<std::size_t>(a)] = up;
      a = up;
    }
    return a;
  };
  auto unite = [&](int32_t a, int32_t b) {
    a = find(a);
    b = find(b);
    // The lower part number becomes the root, so the result does not depend on the order of the
    // arguments.
    if (a < b) parent[static_cast<std::size_t>(b)] = a;
    if (b < a) parent[static_cast<std::size_t>(a)] = b;
  };
  double box[4] = {0, 0, 0, 0};
  bool any = false;
  DecodedBlock block;
  for (std::size_t k = 0; k < inputs_.size(); ++k) {
    // What this pass says is said again when the parts are read.
    InputDecoder decoder(inputs_[k], has_zfield_ ? zfield_.c_str() : nullptr, has_m,
                         transforms_.empty() ? nullptr : transforms_[k].get());
    do {
      decoder.fill(&block);
      int32_t first = 0;
      for (const int32_t end : block.ends) {
        const double* p = block.points.data() + 3 * static_cast<std::size_t>(first);
        const double* q = block.points.data() + 3 * static_cast<std::size_t>(end - 1);
        for (const double* v = p; v <= q; v += 3) {
          if (!any || v[0] < box[0]) box[0] = v[0];
          if (!any || v[1] < box[1]) box[1] = v[1];
          if (!any || v[0] > box[2]) box[2] = v[0];
          if (!any || v[1] > box[3]) box[3] = v[1];
          any = true;
        }
        // End numbers go up to 2 * id + 1, which for the largest id allowed, 2^30 - 1, is 2^31 -
        // 1, the largest int32_t.
        if (parent.size() >= (std::size_t{1} << 30))
          fatal(kExitData, "FATAL ERROR: too many parts for -border\n");
        const auto id = static_cast<int32_t>(parent.size());
        parent.push_back(id);
        // In the order PolylinePartsReader meets and opens ends.
        const bool single = end - first == 2;
        bool snapped = false;
        const int32_t met = ends.take(p, &snapped);
        // A two-point part looks up both ends before adding either, so it cannot meet itself. A
        // longer part adds its start first, so a ring's end meets its own start and closes it.
        int32_t end_met = single ? ends.take(q, &snapped) : -1;
        if (met < 0) ends.add(p, 2 * id);
        if (!single) end_met = ends.take(q, &snapped);
        if (end_met < 0) ends.add(q, 2 * id + 1);
        // Ends are numbered 2 * id and 2 * id + 1, so halving gives the part: ends 10 and 11 both
        // belong to part 5.
        if (met >= 0) unite(id, met / 2);
        if (end_met >= 0) unite(id, end_met / 2);
        first = end;
      }
    } while (!block.last);
  }
  if (border_extent_given_)
    for (int i = 0; i < 4; ++i) box[i] = border_extent_[i];
  std::vector<uint8_t> edge(parent.size(), 0);
  // What is left in `ends` are the ends nothing joined. One that lies on or outside the box marks
  // the root, and through it the whole component, including parts that are nowhere near the edge.
  ends.for_each([&](const double* pos, int32_t index) {
    if (pos[0] <= box[0] || pos[1] <= box[1] || pos[0] >= box[2] || pos[1] >= box[3])
      edge[static_cast<std::size_t>(find(index / 2))] = 1;
  });
  border_part_.assign(parent.size(), 0);
  for (std::size_t i = 0; i < parent.size(); ++i)
    border_part_[i] = edge[static_cast<std::size_t>(find(static_cast<int32_t>(i)))];
  // Counting starts again at 0, so that take_part() gives the parts the same numbers as this pass.
  part_number_ = 0;
}

void ManyInputsReader::close(bool /*close_file*/) {
  pool_.reset();
  decoder_.reset();
  // block_ may point into the pool just destroyed, so it must not outlive it. rows_ is kept, and
  // `attributes` still points to it after closing.
  block_ = nullptr;
  close_counts();
  if (rows_) rows_->release(row);
  row = -1;
  open_ = false;
}
